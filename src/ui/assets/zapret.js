// The DPI bypass panel. It talks to the rest of the page only through window.VantrelVPN and
// redraws itself from every State; the bypass never promises protection, and its texts say so.
(function () {
  'use strict';

  function copy(state) {
    const z = state.zapret || {};
    const row = (title, sub, tone, flag) => ({ title: title, sub: sub, tone: tone, busy: flag === 'busy', idle: flag === 'idle' });
    if (!state.elevated) {
      return row('Нужны права администратора', 'Обход ставит драйвер — Windows попросит подтверждение', 'amber');
    }
    // An install under way is never titled "not installed".
    if (z.updating && !z.available) return row('Ставим…', 'Скачиваем обход DPI', 'blue', 'busy');
    if (z.updating) return row('Обновляем…', 'Скачиваем новую версию обхода', 'blue', 'busy');
    if (!z.available && z.install_available) return row('Не установлен', 'Можно поставить прямо отсюда', 'amber', 'idle');
    if (!z.available) return row('Недоступен', 'Обход DPI не установлен', 'off', 'idle');
    if (z.running) return row('Обход включён', 'Discord и игры работают без VPN', 'green');
    if (state.error_code === 'zapret_failed') return row('Не запустился', state.message || 'Попробуйте другой вариант', 'red');
    return row('Выключен', 'Discord и игры идут напрямую', 'off', 'idle');
  }

  function updateCard(z) {
    // Nothing installed yet: the card offers, then runs, the first install.
    const first = !z.available;
    if (z.updating) {
      return first
        ? { title: 'Ставим обход', sub: 'Скачиваем с GitHub, это займёт меньше минуты', button: 'Ставим…', disabled: true }
        : { title: 'Обновляем обход', sub: 'Скачиваем с GitHub, это займёт меньше минуты', button: 'Обновляем…', disabled: true };
    }
    if (first) {
      return {
        title: 'Обход DPI не установлен',
        sub: 'Скачаем версию ' + (z.latest || '—') + ' и поставим — интернет нужен только на время загрузки',
        button: 'Установить',
        disabled: false,
      };
    }
    return {
      title: 'Вышла версия ' + (z.latest || ''),
      sub: 'У вас ' + (z.version || '—') + '. Обновления выходят часто — в них новые обходы блокировок',
      button: 'Обновить',
      disabled: false,
    };
  }

  function strategies(z) {
    return Array.isArray(z.strategies) ? z.strategies.filter((s) => s && typeof s === 'object') : [];
  }

  function currentStrategy(z) {
    const list = strategies(z);
    return list.find((s) => s.id === z.strategy) || list[0] || null;
  }

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = { copy: copy, updateCard: updateCard };
    return;
  }

  const vpn = window.VantrelVPN;
  if (!vpn) return;

  const $ = (id) => document.getElementById(id);
  const setText = (el, text) => {
    if (el.textContent !== text) el.textContent = text;
  };
  const show = (el, visible) => el.classList.toggle('hidden', !visible);

  function render(state) {
    const signedIn = state.status !== 'signed_out';
    const bypass = state.mode === 'zapret';
    show($('mode-switch'), signedIn);
    for (const [id, active] of [['mode-vpn', !bypass], ['mode-zapret', bypass]]) {
      const tab = $(id);
      tab.classList.toggle('active', active);
      tab.setAttribute('aria-selected', active ? 'true' : 'false');
    }
    if (!signedIn) {
      show($('screen-zapret'), false);
      return;
    }
    show($('screen-main'), !bypass);
    show($('screen-zapret'), bypass);
    if (!bypass) return;

    const z = state.zapret || {};
    const c = copy(state);
    setText($('zapret-title'), c.title);
    setText($('zapret-sub'), c.sub);
    vpn.applyTone(c.tone, c.busy, !!z.running, c.idle);

    show($('notice-action'), !state.elevated);

    const notice = vpn.localNotice();
    setText($('zapret-notice-text'), notice);
    show($('zapret-notice'), !!notice);

    const orb = $('zapret-orb');
    orb.disabled = !z.available || !!z.updating || !state.elevated;
    const orbName = z.running ? 'Выключить обход DPI' : 'Включить обход DPI';
    if (orb.getAttribute('aria-label') !== orbName) orb.setAttribute('aria-label', orbName);

    const version = $('zapret-version');
    setText(version, z.version ? 'Версия ' + z.version : '');
    show(version, !!z.version);

    const strategy = currentStrategy(z);
    setText($('zapret-strategy-name'), strategy ? String(strategy.title || strategy.id || '') : 'Обычный');
    setText($('zapret-strategy-sub'), z.running
      ? 'Если Discord не работает — попробуйте другой вариант'
      : 'Способ обхода. Их несколько: у разных провайдеров работают разные');
    $('zapret-strategy-row').disabled = strategies(z).length === 0;

    const card = $('zapret-update');
    const visible = !!z.update_available || !!z.install_available || !!z.updating;
    show(card, visible);
    if (!visible) return;
    const view = updateCard(z);
    setText($('zapret-update-title'), view.title);
    setText($('zapret-update-sub'), view.sub);
    const run = $('zapret-update-run');
    setText(run, view.button);
    run.disabled = view.disabled;

    const progress = $('zapret-progress');
    const bar = $('zapret-progress-bar');
    show(progress, !!z.updating);
    if (!z.updating) return;
    const fraction = Number(z.update_progress);
    if (fraction >= 0) {
      const percent = Math.round(Math.min(fraction, 1) * 100);
      bar.classList.remove('indeterminate');
      bar.style.width = percent + '%';
      progress.setAttribute('aria-valuenow', String(percent));
    } else {
      bar.classList.add('indeterminate');
      bar.style.width = '';
      progress.removeAttribute('aria-valuenow');
    }
  }

  function openStrategies() {
    const state = vpn.state();
    if (!state) return;
    const z = state.zapret || {};
    const chosen = currentStrategy(z);
    vpn.openSheet('Способ обхода', strategies(z).map((s) => ({
      title: String(s.title || s.id || ''),
      sub: s.recommended ? 'Начните с него' : '',
      selected: !!chosen && s.id === chosen.id,
      action: () => vpn.call('/api/zapret/strategy', { strategy: s.id || '' }),
    })));
  }

  $('mode-vpn').addEventListener('click', () => vpn.setMode(''));
  $('mode-zapret').addEventListener('click', () => vpn.setMode('zapret'));
  $('zapret-orb').addEventListener('click', () => {
    const state = vpn.state();
    if (!state) return;
    const z = state.zapret || {};
    vpn.call(z.running ? '/api/zapret/stop' : '/api/zapret/start');
  });
  $('zapret-update-run').addEventListener('click', () => vpn.call('/api/zapret/update'));
  $('zapret-strategy-row').addEventListener('click', openStrategies);

  vpn.onRender(render);
})();

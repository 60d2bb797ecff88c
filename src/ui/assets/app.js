// Vantrel VPN screen. The page keeps no state that matters: every State frame from the control
// server redraws it, and buttons only send commands. Text from data is always written as text
// (textContent, createElement), never as markup.
(function () {
  'use strict';

  // ---- constants --------------------------------------------------------------------------

  const RING_LENGTH = 292.2; // 2 * pi * 46.5, the quota ring's circumference
  const STREAM_RETRY_MS = 1000;
  const MENU_AUTOSTART = 1;
  const MENU_BLOCK_ON_DROP = 2;
  const MENU_WIPE = 6;
  const SHEET_CLOSE_MS = 180;

  // The embedding page (tests) may shorten the waits before this script runs.
  const timing = (typeof window !== 'undefined' && window.__VANTREL_TEST_TIMING__) || {};
  const localNoticeHoldMs = positive(timing.localNoticeHoldMs, 6000);
  const RESEND_SECONDS = positive(timing.resendSeconds, 60);
  const RESEND_TICK_MS = positive(timing.resendTickMs, 1000);
  const WIPE_CONFIRM_MS = positive(timing.wipeConfirmMs, 6000);

  function positive(value, fallback) {
    return typeof value === 'number' && value > 0 ? value : fallback;
  }

  const MONTHS_GENITIVE = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа',
    'сентября', 'октября', 'ноября', 'декабря'];

  const TONES = {
    off: { tone: '#5B6A7E', glow: 'rgba(0, 56, 95, .16)' },
    blue: { tone: '#1E9BFF', glow: 'rgba(30, 111, 203, .20)' },
    green: { tone: '#34D17F', glow: 'rgba(52, 209, 127, .14)' },
    amber: { tone: '#E89B3C', glow: 'rgba(232, 155, 60, .16)' },
    red: { tone: '#EF5D54', glow: 'rgba(239, 93, 84, .16)' },
  };

  const RING_COLOURS = { red: '#EF5D54', amber: '#E89B3C', cyan: '#3DB2F2' };

  const TRANSPORTS = [
    { id: '', name: 'Автоматически', sub: 'Подберём под вашу сеть' },
    { id: 'vless', name: 'VLESS', sub: 'Для сайтов, видео и всего остального' },
    { id: 'hysteria2', name: 'Hysteria2', sub: 'Быстрее в играх, Discord и звонках — меньше задержка' },
  ];

  const PLATFORMS = { android: 'Android', ios: 'iPhone', macos: 'Mac', windows: 'Windows', web: 'Веб' };

  // ---- pure rules (also loaded by the unit tests without a browser) -----------------------

  function formatBytes(value) {
    let v = Number(value) || 0;
    if (v < 1024) return Math.round(v) + ' B';
    const units = ['КБ', 'МБ', 'ГБ', 'ТБ'];
    let unit = -1;
    do {
      v /= 1024;
      unit++;
    } while (v >= 1024 && unit < units.length - 1);
    return (v >= 10 ? String(Math.round(v)) : v.toFixed(1)) + ' ' + units[unit];
  }

  // Number and unit apart: the screen draws them in separate elements.
  function formatSpeed(bytesPerSecond) {
    const v = Number(bytesPerSecond) > 0 ? Number(bytesPerSecond) : 0;
    const k = v / 1024;
    if (k < 1000) return { value: k < 10 ? k.toFixed(1) : String(Math.round(k)), unit: 'КБ/с' };
    return { value: (k / 1024).toFixed(1), unit: 'МБ/с' };
  }

  function formatUptime(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    const pad = (n) => (n < 10 ? '0' + n : String(n));
    return pad(Math.floor(s / 3600)) + ':' + pad(Math.floor((s % 3600) / 60)) + ':' + pad(s % 60);
  }

  // "1 марта" for a date-time text, or '' when it does not parse.
  function dayMonth(text) {
    if (typeof text !== 'string' || !text) return '';
    const date = new Date(text);
    // The zero time (year 1) is how the core says "never" or "unknown".
    if (isNaN(date.getTime()) || date.getUTCFullYear() <= 1) return '';
    return date.getDate() + ' ' + MONTHS_GENITIVE[date.getMonth()];
  }

  function copyRow(title, sub, tone, flag) {
    return { title: title, sub: sub, tone: tone, busy: flag === 'busy', idle: flag === 'idle' };
  }

  function connCopy(state) {
    const s = state || {};
    const status = s.status || '';
    const code = s.error_code || '';
    if (status === 'connecting' && s.reconnecting) {
      return copyRow('Восстановление…', s.message || 'Соединение прервалось, переподключаем', 'amber', 'busy');
    }
    if (status === 'connecting' && code === 'region_switch') {
      return copyRow('Меняем сервер…', 'Переносим соединение на выбранный регион', 'blue', 'busy');
    }
    if (status === 'connecting') return copyRow('Подключение…', 'Устанавливаем защищённый канал', 'blue', 'busy');
    if (status === 'disconnecting') return copyRow('Отключение…', 'Закрываем защищённый канал', 'blue', 'busy');
    if (status === 'connected') return copyRow('Защищено', 'Ваше соединение зашифровано', 'green');
    switch (code) {
      case 'free_quota_exhausted': return copyRow('Квота исчерпана', 'Бесплатный трафик закончился', 'amber');
      case 'elevation_required': return copyRow('Нужны права администратора', 'Туннель создаёт сетевой адаптер', 'amber');
      case 'device_limit_exceeded': return copyRow('Все места заняты', 'Отвяжите одно из устройств', 'amber');
      case 'region_not_allowed': return copyRow('Регион недоступен', 'Этот выход только для Premium', 'amber');
      case 'unauthorized': return copyRow('Сессия истекла', 'Войдите в аккаунт заново', 'amber');
      case 'tunnel_lost': return copyRow('Соединение потеряно', 'Сервер перестал отвечать', 'amber');
      case 'device_revoked': return copyRow('Устройство отключено', 'Войдите в аккаунт заново', 'amber');
      case 'capability_disabled':
        return copyRow('Доступ закрыт', 'С этого устройства подключение временно запрещено', 'amber');
      case 'region_switch': return copyRow('Меняем сервер…', 'Переносим соединение на выбранный регион', 'blue', 'busy');
      case 'free_tier_disabled': return copyRow('Нужна подписка', 'Бесплатный доступ сейчас недоступен', 'amber');
      case 'update_required': return copyRow('Версия устарела', 'Обновите приложение, чтобы продолжить', 'amber');
      case 'transport_not_supported': return copyRow('Протокол недоступен', 'Сервер не даёт его в этом регионе', 'amber');
      case 'store_write_failed':
        return copyRow('Настройки не сохранились', 'Выбор вернётся к прежнему после перезапуска', 'amber');
      case 'zapret_failed': return copyRow('Обход DPI не запустился', 'Сам туннель этим не задет', 'amber', 'idle');
      case '': return copyRow('Отключено', 'Соединение не защищено', 'off', 'idle');
      default: return copyRow('Ошибка подключения', 'Не удалось установить соединение', 'red');
    }
  }

  // The way out of a dead end for an error code: { label, action } or null. Actions are names:
  // "premium" and "update" are links, the others are handled by renderCTA.
  function ctaFor(state) {
    const s = state || {};
    switch (s.error_code || '') {
      case 'free_quota_exhausted': return { label: 'Оформить Premium', action: 'premium' };
      case 'device_limit_exceeded': return { label: 'Управление устройствами', action: 'devices' };
      case 'free_tier_disabled': return { label: 'Оформить Premium', action: 'premium' };
      case 'update_required': return s.update_url ? { label: 'Обновить', action: 'update' } : null;
      case 'transport_not_supported': return { label: 'Вернуть «Автоматически»', action: 'auto-transport' };
      case 'device_revoked': return { label: 'Войти заново', action: 'logout' };
      default: return null;
    }
  }

  function policyFor(state) {
    const s = state || {};
    let text = '';
    let soft = false;
    if (s.update_required) text = 'Эта версия больше не поддерживается. Обновите приложение.';
    else if (s.notice) text = s.notice;
    else if (s.update_available) {
      text = 'Вышла новая версия Vantrel VPN.';
      soft = true;
    }
    return {
      text: text,
      warn: !!s.update_required || s.notice_level === 'warning',
      dismissible: soft,
      action: !!s.update_url && (!!s.update_required || soft),
    };
  }

  function seatsText(state) {
    if (!state.device_limit) return 'Места считаем…';
    return 'Места: ' + (state.devices_used || 0) + ' из ' + state.device_limit;
  }

  function planFor(state) {
    const s = state || {};
    if (s.premium) {
      const until = dayMonth(s.premium_until);
      return { name: 'Premium' + (until ? ' · до ' + until : ''), sub: seatsText(s) + ' · Добавить места', link: 'slots' };
    }
    return { name: 'Бесплатный доступ', sub: 'Оформить Premium', link: 'premium' };
  }

  // What the quota ring and line show: null when the quota is not shown at all.
  function quotaFor(state) {
    const s = state || {};
    const total = Number(s.quota_total) || 0;
    if (s.premium || total <= 0) return null;
    const left = Math.min(Math.max(Number(s.quota_left) || 0, 0), total);
    const share = left / total;
    return {
      left: left,
      total: total,
      offset: RING_LENGTH * (1 - share),
      colour: left === 0 ? 'red' : share <= 0.1 ? 'amber' : 'cyan',
      out: left === 0,
    };
  }

  function transportFor(state) {
    const s = state || {};
    const chosen = TRANSPORTS.find((t) => t.id === (s.transport_choice || '')) || TRANSPORTS[0];
    let sub = chosen.sub;
    if (!s.transport_choice && s.status === 'connected' && s.transport) {
      sub = 'Сейчас: ' + (s.transport === 'hysteria2' ? 'Hysteria2' : 'VLESS');
    }
    return { name: chosen.name, sub: sub };
  }

  function regionTitle(list, id) {
    const found = (list || []).find((r) => r && r.id === id);
    return found && found.name ? found.name : id;
  }

  function regionFor(state, list) {
    const s = state || {};
    const connected = s.status === 'connected';
    const channel = connected && s.level ? ' · канал ' + s.level : '';
    const manual = s.auto_region ? '' : s.region_id || '';
    if (!manual) {
      return {
        name: 'Автоматически',
        sub: connected && s.region_id ? regionTitle(list, s.region_id) + channel : 'Подберём ближайший доступный',
      };
    }
    return { name: regionTitle(list, manual), sub: 'Выбран вручную' + (connected ? channel : '') };
  }

  function deviceSub(device) {
    const parts = [];
    const platform = typeof device.platform === 'string' ? device.platform : '';
    if (platform) parts.push(PLATFORMS[platform.toLowerCase()] || platform);
    const seen = dayMonth(device.last_seen_at);
    if (seen) parts.push('был(о) ' + seen);
    return parts.join(' · ');
  }

  // The seven menu rows for a State; each sub-line is chosen whole for each value.
  function menuRowsFor(state) {
    const s = state || {};
    let autostartSub = 'Выключено · приложение придётся запускать самому';
    if (s.foreign_profile) autostartSub = 'Недоступно · права выданы другой учётной записи Windows';
    else if (s.autostart) autostartSub = 'Включено · окно откроется свёрнутым в значок';
    return [
      { title: 'Устройства', sub: 'Кто занимает места аккаунта', action: 'devices' },
      { title: 'Запускать при входе в систему', sub: autostartSub, action: 'autostart' },
      {
        title: 'Блокировать трафик при обрыве',
        sub: s.block_on_drop
          ? 'Включено · пока соединение восстанавливается, наружу не идёт ничего'
          : 'Выключено · при обрыве трафик пойдёт мимо туннеля, пока связь не вернётся',
        action: 'block_on_drop',
      },
      { title: 'Наш сайт', sub: 'Тарифы, кабинет, инструкции', action: 'site' },
      { title: 'Написать в поддержку', sub: 'Откроем Telegram', action: 'support' },
      { title: 'Показать журнал', sub: 'Папка с журналом. В нём могут быть адреса сайтов', action: 'logs' },
      { title: 'Удалить мои данные', sub: 'Сотрёт вход и настройки с этого компьютера', action: 'wipe', danger: true },
    ];
  }

  const pure = {
    RING_LENGTH: RING_LENGTH,
    formatBytes: formatBytes,
    formatSpeed: formatSpeed,
    formatUptime: formatUptime,
    connCopy: connCopy,
    ctaFor: ctaFor,
    policyFor: policyFor,
    planFor: planFor,
    quotaFor: quotaFor,
    transportFor: transportFor,
    regionFor: regionFor,
    deviceSub: deviceSub,
    menuRowsFor: menuRowsFor,
  };

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = pure;
    return;
  }

  // ---- the page ---------------------------------------------------------------------------

  const token = (function () {
    if (typeof window.__VANTREL_TOKEN__ === 'string') return window.__VANTREL_TOKEN__;
    try {
      return new URLSearchParams(window.location.search).get('t') || '';
    } catch (e) {
      return '';
    }
  })();

  const $ = (id) => document.getElementById(id);
  const root = document.documentElement;
  const column = document.querySelector('.app');

  let current = null;
  let previousStatus = null;
  let lastSignedOutMessage = '';
  let regions = [];
  let regionsLoaded = false;
  let regionsError = '';
  let localNoticeText = '';
  let localNoticeUntil = 0;
  let ctaAction = null;
  const renderers = [];

  let pendingRequestID = '';
  let pendingEmail = '';
  let resendTimer = 0;

  let sheetKind = '';
  let sheetOpener = null;
  let sheetCloseTimer = 0;
  let sheetGeneration = 0;
  let wipeArmed = false;
  let wipeTimer = 0;

  function setTextIfChanged(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function show(el, visible) {
    el.classList.toggle('hidden', !visible);
  }

  async function api(path, body) {
    const options = {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Vantrel-Token': token, 'Content-Type': 'application/json' },
      cache: 'no-store',
    };
    if (body !== undefined) options.body = JSON.stringify(body);
    const response = await fetch(path, options);
    let data = {};
    try {
      data = await response.json();
    } catch (e) {
      data = {};
    }
    if (data === null || typeof data !== 'object') data = {};
    if (response.status < 200 || response.status > 299) {
      const error = new Error(typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + response.status);
      error.code = typeof data.code === 'string' ? data.code : '';
      throw error;
    }
    return data;
  }

  function errorText(error) {
    return (error && error.message) || String(error);
  }

  // ---- rendering --------------------------------------------------------------------------

  function render(state) {
    if (!state || typeof state !== 'object' || !state.status) return;
    current = state;
    try {
      renderMain(state);
    } catch (e) {
      console.error(e);
    }
    for (const fn of renderers) {
      try {
        fn(state);
      } catch (e) {
        console.error(e);
      }
    }
    fitToWindow();
  }

  // The window has a fixed size: a state whose blocks would not fit it is drawn denser (the style
  // sheet's `dense`) rather than cut off.
  function fitToWindow() {
    column.classList.remove('dense');
    column.classList.toggle('dense', column.scrollHeight > column.clientHeight);
  }

  function applyTone(name, busy, connected, idle) {
    const tone = TONES[name] ? name : 'off';
    root.style.setProperty('--tone', TONES[tone].tone);
    root.style.setProperty('--glow', TONES[tone].glow);
    document.body.dataset.tone = tone;
    document.body.classList.toggle('busy', !!busy);
    document.body.classList.toggle('connected', !!connected);
    document.body.classList.toggle('idle', !!idle);
  }

  function renderMain(state) {
    const status = state.status;
    const signedIn = status !== 'signed_out';
    show($('screen-login'), !signedIn);
    show($('screen-main'), signedIn);
    show($('menu-button'), signedIn);
    show($('plan-row'), signedIn);

    renderPolicy(state);

    if (!signedIn) {
      applyTone('off', false, false, true);
      // The elevation block belongs to a refused connect; it must not linger over the sign-in form.
      show($('notice-action'), false);
      if (state.message && state.message !== lastSignedOutMessage) {
        lastSignedOutMessage = state.message;
        setTextIfChanged($('login-error'), state.message);
      }
      const hint = $('elevation-hint');
      if (state.foreign_profile) {
        setTextIfChanged(hint, 'Права администратора выданы другой учётной записи Windows — ' +
          'у неё свои настройки. Войдите ещё раз, дальше вход сохранится.');
        show(hint, true);
      } else {
        setTextIfChanged(hint, 'Для подключения понадобятся права администратора: Windows создаёт ' +
          'сетевой адаптер только с ними. Приложение попросит их само.');
        show(hint, !state.elevated);
      }
      if (previousStatus !== 'signed_out') {
        const field = $('login-code').classList.contains('hidden') ? $('email') : $('code');
        if (document.activeElement !== field) field.focus();
      }
      previousStatus = status;
      return;
    }

    previousStatus = status;
    lastSignedOutMessage = '';
    if (!regionsLoaded) loadRegions();

    const copy = connCopy(state);
    setTextIfChanged($('state-title'), copy.title);
    setTextIfChanged($('state-sub'), copy.sub);
    applyTone(copy.tone, copy.busy, status === 'connected', copy.idle);

    const orb = $('orb');
    orb.disabled = copy.busy;
    const orbName = status === 'connected' ? 'Отключить VPN' : copy.busy ? 'Идёт переключение, подождите' : 'Подключить VPN';
    if (orb.getAttribute('aria-label') !== orbName) orb.setAttribute('aria-label', orbName);

    const code = state.error_code || '';
    const explainsItself = code === 'device_limit_exceeded' || code === 'free_quota_exhausted';
    const message = !explainsItself && state.message && state.message !== copy.sub ? state.message : '';
    renderNotice(message, explainsItself, state.details || '');

    show($('notice-action'), code === 'elevation_required');
    renderCTA(state);
    show($('cancel-connect'), status === 'connecting');

    renderSpeed(state);
    renderPlan(state);
    renderTransport(state);
    renderQuota(state);
    renderSession(state);
    renderRegion(state);

    setTextIfChanged($('account'), state.email || '');
    setTextIfChanged($('build'), state.app_version ? 'v' + state.app_version : '');
  }

  // The message box; a local notice holds it against the frames for a while.
  function renderNotice(message, warn, detailsText) {
    const local = heldLocalNotice();
    const text = local || message;
    const notice = $('notice');
    const className = 'note' + (local || warn ? ' warn' : '') + (text ? '' : ' hidden');
    if (notice.className !== className) notice.className = className;
    setTextIfChanged($('notice-text'), text);
    const details = $('notice-details');
    const withDetails = !local && !!message && !!detailsText;
    setTextIfChanged(details, withDetails ? detailsText : '');
    if (details.title !== details.textContent) details.title = details.textContent;
    show(details, withDetails);
  }

  function renderCTA(state) {
    const cta = ctaFor(state);
    const button = $('notice-cta');
    if (!cta) {
      ctaAction = null;
      show(button, false);
      return;
    }
    ctaAction = cta.action;
    setTextIfChanged(button, cta.label);
    show(button, true);
  }

  function runCTA() {
    switch (ctaAction) {
      case 'premium':
      case 'update':
        openLink(ctaAction);
        break;
      case 'devices':
        openDevices();
        break;
      case 'auto-transport':
        api('/api/transport', { transport: '' }).then(render, () => {});
        break;
      case 'logout':
        api('/api/logout', {}).then(render, () => {});
        break;
    }
  }

  function renderPolicy(state) {
    const policy = policyFor(state);
    const box = $('policy');
    setTextIfChanged($('policy-text'), policy.text);
    const className = 'note policy' + (policy.warn ? ' warn' : '') + (policy.text ? '' : ' hidden');
    if (box.className !== className) box.className = className;
    show($('policy-dismiss'), policy.dismissible);
    show($('policy-action'), policy.action);
  }

  function renderPlan(state) {
    const plan = planFor(state);
    setTextIfChanged($('plan-name'), plan.name);
    setTextIfChanged($('plan-sub'), plan.sub);
  }

  function renderQuota(state) {
    const quota = quotaFor(state);
    const ring = $('ring-value');
    const line = $('quota-line');
    if (!quota) {
      ring.setAttribute('stroke-dashoffset', String(RING_LENGTH));
      show(line, false);
      return;
    }
    ring.setAttribute('stroke-dashoffset', quota.offset.toFixed(2));
    ring.style.stroke = RING_COLOURS[quota.colour];
    ring.dataset.colour = quota.colour;
    line.classList.toggle('out', quota.out);
    if (quota.out) {
      show(line, false);
      return;
    }
    const left = formatBytes(quota.left);
    const total = formatBytes(quota.total);
    const key = left + '|' + total;
    if (line.dataset.key !== key) {
      line.dataset.key = key;
      const bold = document.createElement('b');
      bold.textContent = left;
      line.replaceChildren(document.createTextNode('Осталось '), bold, document.createTextNode(' из ' + total));
    }
    show(line, true);
  }

  function renderSpeed(state) {
    const connected = state.status === 'connected';
    show($('speed'), connected);
    if (!connected) return;
    const down = formatSpeed(state.speed_down);
    const up = formatSpeed(state.speed_up);
    setTextIfChanged($('speed-down'), down.value);
    setTextIfChanged($('speed-down-unit'), down.unit);
    setTextIfChanged($('speed-up'), up.value);
    setTextIfChanged($('speed-up-unit'), up.unit);
  }

  function renderTransport(state) {
    const view = transportFor(state);
    setTextIfChanged($('transport-name'), view.name);
    setTextIfChanged($('transport-sub'), view.sub);
  }

  function renderSession(state) {
    const connected = state.status === 'connected';
    $('session-card').classList.toggle('empty', !connected);
    setTextIfChanged($('uptime'), connected ? formatUptime(state.uptime_secs) : '—');
    setTextIfChanged($('sess-down'), connected ? formatBytes(state.session_down) : '—');
    setTextIfChanged($('sess-up'), connected ? formatBytes(state.session_up) : '—');
  }

  function renderRegion(state) {
    const view = regionFor(state, regions);
    setTextIfChanged($('region-name'), view.name);
    setTextIfChanged($('region-sub'), view.sub);
  }

  async function loadRegions() {
    regionsLoaded = true;
    regionsError = '';
    try {
      const data = await api('/api/regions');
      regions = (Array.isArray(data.regions) ? data.regions : []).filter((r) => r && typeof r === 'object' && r.enabled !== false);
      if (current && current.status !== 'signed_out') renderRegion(current);
    } catch (error) {
      regionsLoaded = false;
      regionsError = (error && error.message) || 'Не удалось загрузить список регионов';
    }
  }

  // A refusal that answers a press: every screen shows it at once and keeps it for a while,
  // although frames arrive every second.
  function showLocalNotice(text) {
    localNoticeText = text;
    localNoticeUntil = Date.now() + localNoticeHoldMs;
    if (current) render(current);
  }

  function heldLocalNotice() {
    return Date.now() < localNoticeUntil ? localNoticeText : '';
  }

  // ---- event stream -----------------------------------------------------------------------

  function openStream() {
    const source = new EventSource('/api/events?t=' + encodeURIComponent(token));
    source.onmessage = (event) => {
      let state;
      try {
        state = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      render(state);
    };
    source.onerror = () => {
      source.close();
      setTimeout(openStream, STREAM_RETRY_MS);
    };
  }

  // ---- sheets -----------------------------------------------------------------------------

  const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])';

  function sheetPanel() {
    return $('sheet').querySelector('.sheet-panel');
  }

  function sheetIsOpen() {
    const sheet = $('sheet');
    return !sheet.classList.contains('hidden') && !sheet.classList.contains('closing');
  }

  // Opens (or reuses) the sheet for one kind and returns a check that is true while this very
  // opening is still on screen, so a late answer never fills another list.
  function openSheetKind(kind, title) {
    const sheet = $('sheet');
    if (!sheetIsOpen()) sheetOpener = document.activeElement;
    clearTimeout(sheetCloseTimer);
    sheet.classList.remove('closing');
    show(sheet, true);
    sheetKind = kind;
    const generation = ++sheetGeneration;
    setTextIfChanged($('sheet-title'), title);
    $('region-list').replaceChildren();
    return () => sheetKind === kind && sheetGeneration === generation;
  }

  function closeSheet() {
    const sheet = $('sheet');
    if (sheet.classList.contains('hidden') || sheet.classList.contains('closing')) return;
    sheetKind = '';
    sheetGeneration++;
    sheet.classList.add('closing');
    sheetCloseTimer = setTimeout(() => {
      sheet.classList.remove('closing');
      show(sheet, false);
    }, SHEET_CLOSE_MS);
    const opener = sheetOpener;
    sheetOpener = null;
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
  }

  function focusSheet(index) {
    const list = $('region-list');
    const rows = list.querySelectorAll('.region');
    if (typeof index === 'number' && rows[index] && typeof rows[index].focus === 'function' &&
        rows[index].matches(FOCUSABLE)) {
      rows[index].focus();
      return;
    }
    const first = sheetPanel().querySelector(FOCUSABLE);
    if (first) first.focus();
    else sheetPanel().focus();
  }

  function sheetRow(options) {
    const button = document.createElement(options.plain ? 'div' : 'button');
    if (!options.plain) button.type = 'button';
    button.className = 'region' + (options.danger ? ' danger' : '') + (options.plain ? ' device' : '');
    const text = document.createElement('span');
    text.className = 'region-text';
    const title = document.createElement('span');
    title.className = 'region-title';
    title.textContent = options.title;
    text.appendChild(title);
    if (options.sub) {
      const sub = document.createElement('span');
      sub.className = 'region-sub';
      sub.textContent = options.sub;
      text.appendChild(sub);
    }
    button.appendChild(text);
    if (options.tag) {
      const tag = document.createElement('span');
      tag.className = 'tag' + (options.quietTag ? ' quiet' : '');
      tag.textContent = options.tag;
      button.appendChild(tag);
    }
    if (options.selected) {
      button.appendChild($('icon-check').content.firstElementChild.cloneNode(true));
      if (!options.plain) button.setAttribute('aria-current', 'true');
    }
    if (options.onClick && !options.plain) button.addEventListener('click', options.onClick);
    return button;
  }

  function appendNote(text, warn) {
    const note = document.createElement('p');
    note.className = 'sheet-note' + (warn ? ' warn' : '');
    note.textContent = text;
    $('region-list').appendChild(note);
    return note;
  }

  function openSheet(title, items) {
    openSheetKind('custom', title);
    const list = $('region-list');
    for (const item of items || []) {
      list.appendChild(sheetRow({
        title: item.title || '',
        sub: item.sub || '',
        selected: !!item.selected,
        onClick: () => {
          closeSheet();
          if (typeof item.action === 'function') item.action();
        },
      }));
    }
    focusSheet();
  }

  function chooseRegion(id) {
    closeSheet();
    api('/api/region', { region_id: id }).then(render, () => {});
  }

  function fillRegions() {
    const list = $('region-list');
    list.replaceChildren();
    const state = current || {};
    const manual = state.auto_region ? '' : state.region_id || '';
    list.appendChild(sheetRow({
      title: 'Автоматически',
      sub: 'Подберём ближайший доступный',
      selected: !manual,
      onClick: () => chooseRegion(''),
    }));
    for (const region of regions) {
      list.appendChild(sheetRow({
        title: region.name || region.id || '',
        tag: region.free_enabled === false && !state.premium ? 'Premium' : '',
        selected: !!manual && region.id === manual,
        onClick: () => chooseRegion(region.id || ''),
      }));
    }
    if (regions.length === 0) {
      appendNote(regionsError ? 'Список регионов не загрузился: ' + regionsError : 'Загружаем список регионов…');
    }
  }

  function openRegions() {
    const stillOpen = openSheetKind('regions', 'Регион подключения');
    if (regions.length === 0) {
      const loading = loadRegions();
      fillRegions();
      focusSheet();
      loading.then(() => {
        if (!stillOpen()) return;
        const focusedIndex = Array.prototype.indexOf.call($('region-list').children, document.activeElement);
        fillRegions();
        focusSheet(focusedIndex >= 0 ? focusedIndex : 0);
      });
      return;
    }
    fillRegions();
    focusSheet();
  }

  function chooseTransport(id) {
    closeSheet();
    api('/api/transport', { transport: id }).then(render, () => {});
  }

  function openTransports() {
    openSheetKind('transport', 'Протокол подключения');
    const chosen = (current && current.transport_choice) || '';
    const known = TRANSPORTS.some((t) => t.id === chosen) ? chosen : '';
    const list = $('region-list');
    for (const transport of TRANSPORTS) {
      list.appendChild(sheetRow({
        title: transport.name,
        sub: transport.sub,
        selected: transport.id === known,
        onClick: () => chooseTransport(transport.id),
      }));
    }
    focusSheet();
  }

  // ---- menu -------------------------------------------------------------------------------

  function menuRows() {
    return menuRowsFor(current || {});
  }

  function openMenu(focusIndex, note, warn) {
    openSheetKind('menu', 'Меню');
    const list = $('region-list');
    menuRows().forEach((row) => {
      list.appendChild(sheetRow({
        title: row.title,
        sub: row.sub,
        danger: row.danger,
        onClick: () => {
          closeSheet();
          runMenuAction(row.action);
        },
      }));
    });
    if (note) appendNote(note, warn);
    focusSheet(focusIndex);
  }

  function runMenuAction(action) {
    switch (action) {
      case 'devices':
        openDevices();
        break;
      case 'autostart':
        toggleAutostart();
        break;
      case 'block_on_drop':
        toggleBlockOnDrop();
        break;
      case 'site':
      case 'support':
      case 'logs':
        openLink(action);
        break;
      case 'wipe':
        pressWipe();
        break;
    }
  }

  function toggleBlockOnDrop() {
    const next = !(current && current.block_on_drop);
    api('/api/settings', { block_on_drop: next }).then((state) => {
      render(state);
      openMenu(MENU_BLOCK_ON_DROP);
    }, () => {});
  }

  function toggleAutostart() {
    if (current && current.foreign_profile) {
      showLocalNotice('Автозапуск настраивается для той учётной записи Windows, ' +
        'под которой запущено приложение. Сейчас это другая учётная запись, ' +
        'поэтому настройка не сохранится.');
      return;
    }
    const next = !(current && current.autostart);
    api('/api/settings', { autostart: next }).then((state) => {
      render(state);
      openMenu(MENU_AUTOSTART);
    }, (error) => {
      openMenu(MENU_AUTOSTART, 'Не удалось изменить автозапуск: ' + errorText(error), true);
    });
  }

  function pressWipe() {
    if (!wipeArmed) {
      wipeArmed = true;
      clearTimeout(wipeTimer);
      wipeTimer = setTimeout(() => {
        wipeArmed = false;
      }, WIPE_CONFIRM_MS);
      openMenu(MENU_WIPE, 'Нажмите «Удалить мои данные» ещё раз, чтобы подтвердить. ' +
        'Вход, настройки и журнал будут стёрты, приложение закроется.', true);
      return;
    }
    wipeArmed = false;
    clearTimeout(wipeTimer);
    api('/api/wipe', {}).then(() => {}, (error) => {
      openMenu(MENU_WIPE, 'Данные удалить НЕ удалось: ' + errorText(error) +
        '. Файлы остались в папке приложения — откройте «Показать журнал» и удалите её вручную.', true);
    });
  }

  // ---- devices ----------------------------------------------------------------------------

  function openDevices() {
    const stillOpen = openSheetKind('devices', 'Устройства');
    appendNote('Загружаем список устройств…');
    focusSheet();
    loadDevices(stillOpen);
  }

  async function loadDevices(stillOpen) {
    let devices;
    try {
      const data = await api('/api/devices');
      devices = Array.isArray(data.devices) ? data.devices : [];
    } catch (error) {
      if (!stillOpen()) return;
      $('region-list').replaceChildren();
      appendNote('Не удалось загрузить список: ' + errorText(error));
      return;
    }
    if (!stillOpen()) return;
    const list = $('region-list');
    const hadFocus = list.contains(document.activeElement);
    list.replaceChildren();
    if (devices.length === 0) {
      appendNote('Активных устройств нет.');
    }
    for (const device of devices) {
      if (!device || typeof device !== 'object') continue;
      const row = sheetRow({
        plain: true,
        title: device.name || 'Без имени',
        sub: deviceSub(device),
        tag: device.current ? 'Это устройство' : '',
        quietTag: true,
      });
      if (!device.current) row.appendChild(revokeButton(device, stillOpen));
      list.appendChild(row);
    }
    if (hadFocus || !sheetPanel().contains(document.activeElement)) focusSheet();
  }

  function revokeButton(device, stillOpen) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'small-button';
    button.textContent = 'Отвязать';
    button.addEventListener('click', () => {
      button.disabled = true;
      button.textContent = 'Отвязываем…';
      api('/api/devices/revoke', { device_id: device.id || '' }).then(() => {
        if (stillOpen()) loadDevices(stillOpen);
      }, (error) => {
        button.disabled = false;
        button.textContent = 'Отвязать';
        if (stillOpen()) appendNote(errorText(error), true);
      });
    });
    return button;
  }

  // ---- links ------------------------------------------------------------------------------

  function openLink(target) {
    return api('/api/open', { target: target }).then(() => {}, (error) => {
      if (sheetKind) appendNote('Не удалось открыть: ' + errorText(error), true);
      else showLocalNotice('Не удалось открыть ссылку: ' + errorText(error));
    });
  }

  // ---- sign-in ----------------------------------------------------------------------------

  function showCodeStep(codeStep) {
    show($('login-email'), !codeStep);
    show($('login-code'), codeStep);
  }

  function setLoginError(text) {
    setTextIfChanged($('login-error'), text);
  }

  function stopResendCooldown() {
    clearInterval(resendTimer);
    resendTimer = 0;
    const resend = $('resend-code');
    resend.disabled = false;
    resend.textContent = 'Отправить ещё раз';
  }

  function startResendCooldown() {
    clearInterval(resendTimer);
    const resend = $('resend-code');
    let left = RESEND_SECONDS;
    resend.disabled = true;
    resend.textContent = 'Отправить ещё раз через ' + left;
    resendTimer = setInterval(() => {
      left--;
      if (left <= 0) {
        stopResendCooldown();
        return;
      }
      resend.textContent = 'Отправить ещё раз через ' + left;
    }, RESEND_TICK_MS);
  }

  async function sendCode() {
    const field = $('email');
    const button = $('send-code');
    if (button.disabled) return;
    const email = field.value.trim();
    if (!email) {
      setLoginError('Укажите адрес почты');
      field.focus();
      return;
    }
    setLoginError('');
    button.disabled = true;
    button.textContent = 'Отправляем код…';
    try {
      const answer = await api('/api/login/request', { email: email });
      pendingRequestID = answer.request_id || '';
      pendingEmail = email;
      showCodeStep(true);
      setTextIfChanged($('code-lead'), 'Отправили код на ' + email + '. Он действует несколько минут.');
      if (answer.debug_otp) $('code').value = answer.debug_otp;
      $('code').focus();
      startResendCooldown();
    } catch (error) {
      setLoginError(errorText(error));
    } finally {
      button.disabled = false;
      button.textContent = 'Получить код';
    }
  }

  async function resendCode() {
    const button = $('resend-code');
    if (button.disabled) return;
    setLoginError('');
    button.disabled = true;
    button.textContent = 'Отправляем…';
    try {
      const answer = await api('/api/login/request', { email: pendingEmail });
      pendingRequestID = answer.request_id || '';
      setTextIfChanged($('code-lead'), 'Отправили новый код на ' + pendingEmail + '.');
      if (answer.debug_otp) $('code').value = answer.debug_otp;
      button.disabled = false;
      button.textContent = 'Отправить ещё раз';
      startResendCooldown();
    } catch (error) {
      setLoginError(errorText(error));
      button.disabled = false;
      button.textContent = 'Отправить ещё раз';
    }
  }

  async function verifyCode() {
    const field = $('code');
    const button = $('verify-code');
    if (button.disabled) return;
    const code = field.value.trim();
    if (!code) {
      setLoginError('Введите код из письма');
      field.focus();
      return;
    }
    setLoginError('');
    button.disabled = true;
    button.textContent = 'Входим…';
    try {
      const state = await api('/api/login/verify', { email: pendingEmail, request_id: pendingRequestID, code: code });
      regionsLoaded = false;
      field.value = '';
      stopResendCooldown();
      showCodeStep(false);
      render(state);
    } catch (error) {
      setLoginError(errorText(error));
    } finally {
      button.disabled = false;
      button.textContent = 'Войти';
    }
  }

  function backToEmail() {
    stopResendCooldown();
    showCodeStep(false);
    setLoginError('');
    $('email').focus();
  }

  // ---- wiring -----------------------------------------------------------------------------

  function onKey(id, key, fn) {
    $(id).addEventListener('keydown', (event) => {
      if (event.key === key && !event.isComposing) {
        event.preventDefault();
        fn();
      }
    });
  }

  function wire() {
    $('send-code').addEventListener('click', sendCode);
    $('resend-code').addEventListener('click', resendCode);
    $('verify-code').addEventListener('click', verifyCode);
    $('back-to-email').addEventListener('click', backToEmail);
    onKey('email', 'Enter', sendCode);
    onKey('code', 'Enter', verifyCode);

    $('orb').addEventListener('click', () => {
      if (!current) return;
      const status = current.status;
      if (status === 'connected') api('/api/disconnect', {}).catch(() => {});
      else if (status !== 'connecting' && status !== 'disconnecting') api('/api/connect', {}).catch(() => {});
    });
    $('cancel-connect').addEventListener('click', () => {
      api('/api/disconnect', {}).catch(() => {});
    });
    $('notice-cta').addEventListener('click', runCTA);
    $('region-row').addEventListener('click', openRegions);
    $('transport-row').addEventListener('click', openTransports);
    $('plan-row').addEventListener('click', () => openLink(current && current.premium ? 'slots' : 'premium'));
    $('menu-button').addEventListener('click', () => openMenu());

    $('logout').addEventListener('click', async () => {
      const button = $('logout');
      if (button.disabled) return;
      button.disabled = true;
      button.textContent = 'Выходим…';
      try {
        render(await api('/api/logout', {}));
      } catch (e) {
        // The next frames tell what happened.
      } finally {
        button.disabled = false;
        button.textContent = 'Выйти';
      }
    });
    $('elevate').addEventListener('click', () => {
      const button = $('elevate');
      button.disabled = true;
      api('/api/elevate', {}).catch(() => {
        button.disabled = false;
      });
    });
    $('policy-action').addEventListener('click', () => openLink('update'));
    $('policy-dismiss').addEventListener('click', () => {
      api('/api/update/dismiss', {}).then(render, () => {});
    });

    // Only the dimmed area closes: a press inside the panel may have replaced its own row by now.
    $('sheet').querySelector('.sheet-scrim').addEventListener('click', closeSheet);
    document.addEventListener('keydown', (event) => {
      if (!sheetIsOpen()) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        closeSheet();
        return;
      }
      if (event.key === 'Tab') trapFocus(event);
    });

    window.addEventListener('resize', fitToWindow);
    document.fonts.addEventListener('loadingdone', fitToWindow);

    // The window has a fixed size: a zoomed page would be cut off, not scrolled.
    window.addEventListener('wheel', (event) => {
      if (event.ctrlKey) event.preventDefault();
    }, { passive: false });
    window.addEventListener('keydown', (event) => {
      if ((event.ctrlKey || event.metaKey) && ['+', '=', '-', '_', '0'].includes(event.key)) event.preventDefault();
    });
  }

  function trapFocus(event) {
    const panel = sheetPanel();
    const focusable = Array.from(panel.querySelectorAll(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
    event.preventDefault();
    if (focusable.length === 0) {
      panel.focus();
      return;
    }
    const index = focusable.indexOf(document.activeElement);
    let next;
    if (index < 0) next = event.shiftKey ? focusable.length - 1 : 0;
    else next = (index + (event.shiftKey ? -1 : 1) + focusable.length) % focusable.length;
    focusable[next].focus();
  }

  function start() {
    wire();
    window.VantrelVPN = {
      render: render,
      connCopy: connCopy,
      formatBytes: formatBytes,
      formatUptime: formatUptime,
      formatSpeed: formatSpeed,
      onRender: (fn) => {
        if (typeof fn === 'function') renderers.push(fn);
      },
      state: () => current,
      call: (path, body) => api(path, body === undefined ? {} : body).catch(() => undefined),
      setMode: (mode) => api('/api/mode', { mode: mode || '' }).then(render, () => {}),
      applyTone: applyTone,
      openSheet: openSheet,
      showLocalNotice: showLocalNotice,
      localNotice: heldLocalNotice,
      menuRows: menuRows,
    };
    api('/api/state').then(render, () => {});
    openStream();
  }

  start();
})();

/*
 * Tests for choosing a local port that a browser will agree to open. The sockets are real: Chooser
 * wraps ListenLoopback in a ListenFunc that can misreport the port, fail or claim a non-TCP
 * address at a given call. The tests pass that function to listenOnSafePort and then use Listening
 * to probe the real ports, which shows which sockets were kept and which were closed.
 */
#include "ui/listen.h"

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vantrel::ui {
namespace {

TEST(BrowserWillRefuse, TheBlockedPortsAndTheirNeighbours) {
  // Refused ports are paired with allowed neighbours, so a range that is one too wide fails: 6000
  // is refused while 5999 and 6001 pass, and 6669 is refused while 6670 passes.
  for (int port : {1, 7, 22, 25, 111, 6000, 6665, 6669, 6697, 10080}) EXPECT_TRUE(browserWillRefuse(port)) << port;
  for (int port : {0, 2, 80, 443, 1024, 5999, 6001, 6670, 8080, 10079, 10081, 65535}) {
    EXPECT_FALSE(browserWillRefuse(port)) << port;
  }
}

// A listener completes the handshake even when nobody accepts; a closed port refuses it.
bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

TEST(ListenLoopback, ListensOnTheLoopbackAddress) {
  auto listener = ListenLoopback();
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  EXPECT_TRUE(listener->tcp);
  EXPECT_EQ(listener->host, "127.0.0.1");
  EXPECT_GT(listener->port, 0);
  EXPECT_TRUE(Listening(listener->port));
  // The close acts on a copy, so the original result still has the port number for the last probe.
  Listener copy = *listener;
  CloseListener(copy);
  EXPECT_EQ(copy.socket, kNoSocket);
  EXPECT_FALSE(Listening(listener->port));
}

// Real listeners that report the ports they are told to; records what happened.
struct Chooser {
  std::vector<int> reported{};      // ports to report, in order; afterwards their own
  int failAt = -1;                  // this call fails
  int notTcpAt = -1;                // this call reports a non-TCP address
  std::vector<int> real{};          // the real ports of the listeners handed out
  std::vector<bool> earlierOpen{};  // at each call: were all earlier listeners still listening

  // The returned function keeps a pointer to this Chooser, which must outlive it and stay in
  // place.
  ListenFunc Func() {
    return [this]() -> base::Result<Listener> {
      // The call number is the count of listeners opened so far. A failing call adds none, so
      // failAt = 2 means two opens succeed and the third call fails.
      int call = static_cast<int>(real.size());
      bool allOpen = true;
      for (int port : real) allOpen = allOpen && Listening(port);
      earlierOpen.push_back(allOpen);
      if (call == failAt) return base::Error::New("listen tcp 127.0.0.1:0: socket: too many open files");
      auto opened = ListenLoopback();
      if (!opened.ok()) return opened;
      Listener listener = *opened;
      // The real port is saved before the reported one replaces it, because the socket stays bound
      // to the real one and later probes need it.
      real.push_back(listener.port);
      if (call == notTcpAt) listener.tcp = false;
      if (static_cast<size_t>(call) < reported.size()) listener.port = reported[static_cast<size_t>(call)];
      return listener;
    };
  }
};

TEST(ListenOnSafePort, HoldsRefusedPortsWhileTryingAndClosesThemAfter) {
  // Calls 0 and 1 report refused ports and call 2 reports its own, so three opens are expected and
  // the third wins. Refused sockets stay open meanwhile, or the system could hand out the same
  // port again.
  Chooser chooser{.reported = {6000, 10080}};
  auto listener = listenOnSafePort(chooser.Func());
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  ASSERT_EQ(chooser.real.size(), 3u);
  EXPECT_EQ(listener->port, chooser.real[2]);
  EXPECT_EQ(chooser.earlierOpen, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(Listening(chooser.real[0]));
  EXPECT_FALSE(Listening(chooser.real[1]));
  EXPECT_TRUE(Listening(chooser.real[2]));
  Listener chosen = *listener;
  CloseListener(chosen);
}

TEST(ListenOnSafePort, GivesUpAfterTwentyFourRefusedPortsWithNothingLeftOpen) {
  // Thirty reported ports outlast the 24 attempts, so the stop comes from the limit in
  // listenOnSafePort and not from a usable port.
  Chooser chooser{.reported = std::vector<int>(30, 6666)};
  auto listener = listenOnSafePort(chooser.Func());
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().text(), "ui: не удалось получить порт, по которому окно откроет страницу");
  ASSERT_EQ(chooser.real.size(), 24u);
  for (int port : chooser.real) EXPECT_FALSE(Listening(port)) << port;
}

TEST(ListenOnSafePort, AFailedOpenClosesWhatWasHeld) {
  // Two refused listeners are held when the third call fails; its text must follow the prefix
  // unchanged.
  Chooser chooser{.reported = {6000, 6000}, .failAt = 2};
  auto listener = listenOnSafePort(chooser.Func());
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().text(),
            "ui: не удалось занять локальный порт: listen tcp 127.0.0.1:0: socket: too many open files");
  ASSERT_EQ(chooser.real.size(), 2u);
  for (int port : chooser.real) EXPECT_FALSE(Listening(port)) << port;
}

TEST(ListenOnSafePort, AnAddressThatIsNotTCPIsRefused) {
  // Call 0 is held for its refused port and call 1 has the wrong address type, so both must be
  // closed.
  Chooser chooser{.reported = {6000}, .notTcpAt = 1};
  auto listener = listenOnSafePort(chooser.Func());
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().text(), "ui: неожиданный тип локального адреса");
  ASSERT_EQ(chooser.real.size(), 2u);
  for (int port : chooser.real) EXPECT_FALSE(Listening(port)) << port;
}

}  // namespace
}  // namespace vantrel::ui

// A stand-in for the bypass engine: it runs until it is ended, as the real engine does, and does
// nothing else. Strategy files start it with the real engine's arguments, which it ignores, except:
//   --standin-exit=N   end at once with exit code N (an engine that dies or refuses its arguments)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view kExitFlag = "--standin-exit=";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kExitFlag)) {
      const int code = std::atoi(arg.substr(kExitFlag.size()).data());
      std::fprintf(stderr, "winws stand-in: ending at once with code %d\n", code);
      return code;
    }
  }
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

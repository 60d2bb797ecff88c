# Every dependency is an installed Debian package (scripts/install-deps); nothing is fetched at build time.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.10 REQUIRED)
# ZIP reading for the bypass releases (its CMake config wants extra tool packages; pkg-config does not).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(NOT WIN32)
  # The tray on Linux: a status-notifier icon with a GTK menu, and desktop notices. Its test plays the
  # panel on a private session bus through GIO.
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
endif()
# Header-only: Asio and Beast for our HTTP server (src/net) and the development proxy. The same
# Asio settings everywhere: two files that include it differently would break the one-definition rule.
find_package(Boost 1.74 REQUIRED)
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)

if(VANTREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

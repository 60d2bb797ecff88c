# Every dependency is an installed Debian package (scripts/install-deps); nothing is fetched at build time.
find_package(Threads REQUIRED)
if(WIN32)
  # The Windows build (cmake/toolchains/mingw-w64.cmake) has only header-only libraries from the build
  # machine: Boost (Asio and Beast) and nlohmann/json, each alone in a folder of links, because
  # /usr/include also holds this system's C library headers. libcurl, OpenSSL and libzip have no
  # Windows build here; the modules that need them are not part of it.
  set(host_headers ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${host_headers})
  file(CREATE_LINK /usr/include/boost ${host_headers}/boost SYMBOLIC)
  file(CREATE_LINK /usr/include/nlohmann ${host_headers}/nlohmann SYMBOLIC)
  add_library(host_headers INTERFACE)
  target_include_directories(host_headers SYSTEM INTERFACE ${host_headers})
  add_library(Boost::headers ALIAS host_headers)
  add_library(nlohmann_json::nlohmann_json ALIAS host_headers)
  # Unicode Win32 calls, Windows 7 as the oldest target, no min/max macros.
  add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN
                          BOOST_ASIO_NO_DEPRECATED)
  if(VANTREL_BUILD_TESTS)
    # GoogleTest from Debian's source package, built with the cross compiler (it names its targets
    # GTest::gtest and so on itself).
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    include(GoogleTest)
  endif()
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
find_package(nlohmann_json 3.10 REQUIRED)
# ZIP reading for the bypass releases (its CMake config wants extra tool packages; pkg-config does not).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The tray on Linux: a status-notifier icon with a GTK menu, and desktop notices. Its test plays the
# panel on a private session bus through GIO.
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# Header-only: Asio and Beast for our HTTP server (src/net) and the development proxy. The same
# Asio settings everywhere: two files that include it differently would break the one-definition rule.
find_package(Boost 1.74 REQUIRED)
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)

if(VANTREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

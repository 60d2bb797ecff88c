# Build settings of the client: cache values turned into one generated header,
# <vantrel/build_settings.h>, included only by the modules that read them.
# The release preset sets VANTREL_RELEASE_BUILD; every other build leaves it empty so that the
# backend address overrides of the command line and the environment work in development.

set(VANTREL_VERSION "1.6.4" CACHE STRING "Version shown to people and sent to the backend")
set(VANTREL_VERSION_CODE "10604" CACHE STRING "The same version as a decimal number")
set(VANTREL_RELEASE_BUILD "" CACHE STRING "Release switch: the build is a release build when not blank")
set(VANTREL_API_BASE_URL "https://api.vantrelvpn.com" CACHE STRING "Primary backend base address")
set(VANTREL_API_FALLBACK_URLS "https://api.vantrel-edge.net,https://gw.vantrelvpn.com:8443"
    CACHE STRING "Comma-separated fallback backend base addresses")
set(VANTREL_SITE_BASE_URL "https://vantrelvpn.com" CACHE STRING "Public web site base address")
set(VANTREL_SUPPORT_CHAT_URL "https://t.me/vantrelvpn_support" CACHE STRING "Support chat link")
set(VANTREL_ZAPRET_DOWNLOAD_PREFIX "https://github.com/"
    CACHE STRING "Address prefix from which bypass engine releases may be downloaded")
set(VANTREL_ZAPRET_RELEASES_API "https://api.github.com" CACHE STRING "Base address of the release listing service")
set(VANTREL_ZAPRET_REPOSITORY "vantrel/zapret-win-build" CACHE STRING "owner/name of the tracked bypass build")
set(VANTREL_CONNECTIVITY_CHECK_URL "https://connectivitycheck.gstatic.com/generate_204"
    CACHE STRING "Public connectivity-check address probed through every new tunnel")
set(VANTREL_OWN_HOSTS "api.vantrelvpn.com;api.vantrel-edge.net"
    CACHE STRING "Exact backend host names the client trusts (;-separated)")
set(VANTREL_OWN_DOMAIN_SUFFIXES ".vantrelvpn.com;.vantrel-edge.net"
    CACHE STRING "Backend domain suffixes the client trusts, each with a leading dot (;-separated)")
set(VANTREL_DIRECT_DOMAIN_SUFFIXES "ru;xn--p1ai;avito.st;vk.com;gosuslugi.ru;vk.ru;userapi.com;max.ru"
    CACHE STRING "Domain suffixes routed around the tunnel when the policy names none (;-separated)")
# The tunnel engine executable. Development builds run the engine stand-in built in this tree;
# release builds run the real engine shipped next to the client executable (a relative path is
# taken from the client's own folder). Outside release builds VANTRELVPN_ENGINE overrides it.
if(VANTREL_RELEASE_BUILD)
  set(VANTREL_ENGINE_PATH_DEFAULT "vantrel-engine")
else()
  set(VANTREL_ENGINE_PATH_DEFAULT "${PROJECT_BINARY_DIR}/tools/engine-standin/engine-standin")
endif()
set(VANTREL_ENGINE_PATH "${VANTREL_ENGINE_PATH_DEFAULT}"
    CACHE STRING "Tunnel engine executable; a relative path lies next to the client executable")

# Turns a CMake list into the body of a string_view array initialiser.
function(vantrel_string_array out_var list_value)
  set(body "")
  foreach(item IN LISTS list_value)
    string(APPEND body "\"${item}\", ")
  endforeach()
  set(${out_var} "${body}" PARENT_SCOPE)
endfunction()

vantrel_string_array(VANTREL_OWN_HOSTS_ARRAY "${VANTREL_OWN_HOSTS}")
vantrel_string_array(VANTREL_OWN_DOMAIN_SUFFIXES_ARRAY "${VANTREL_OWN_DOMAIN_SUFFIXES}")
vantrel_string_array(VANTREL_DIRECT_DOMAIN_SUFFIXES_ARRAY "${VANTREL_DIRECT_DOMAIN_SUFFIXES}")

set(VANTREL_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/templates/build_settings.h.in
               ${VANTREL_GENERATED_DIR}/vantrel/build_settings.h @ONLY)

add_library(vantrel_build_settings INTERFACE)
target_include_directories(vantrel_build_settings INTERFACE ${VANTREL_GENERATED_DIR})

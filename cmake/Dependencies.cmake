# Every library here comes from a Debian package that scripts/install-deps installs. A dependency
# that is missing stops the configure step with the package to install; nothing is left out of
# the build quietly.

# ostrand_require_package(<find_package name> DEBIAN <packages...> [ARGS <find_package args...>])
# A macro, so that the variables the find module sets reach the caller.
macro(ostrand_require_package name)
  cmake_parse_arguments(_orp "" "" "DEBIAN;ARGS" ${ARGN})
  find_package(${name} ${_orp_ARGS} QUIET)
  if(NOT ${name}_FOUND)
    string(JOIN " " _orp_packages ${_orp_DEBIAN})
    string(JOIN " " _orp_what ${name} ${_orp_ARGS})
    message(FATAL_ERROR "${_orp_what} not found: install the Debian package(s) "
                        "${_orp_packages} (scripts/install-deps installs them)")
  endif()
endmacro()

# ostrand_require_pkg_config(<prefix> DEBIAN <packages...> MODULES <pkg-config modules...>)
# Defines PkgConfig::<prefix>.
macro(ostrand_require_pkg_config prefix)
  cmake_parse_arguments(_orp "" "" "DEBIAN;MODULES" ${ARGN})
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${_orp_MODULES})
  if(NOT ${prefix}_FOUND)
    string(JOIN " " _orp_packages ${_orp_DEBIAN})
    string(JOIN " " _orp_modules ${_orp_MODULES})
    message(FATAL_ERROR "pkg-config module(s) ${_orp_modules} not found: install the Debian "
                        "package(s) ${_orp_packages} (scripts/install-deps installs them)")
  endif()
endmacro()

find_package(Threads REQUIRED)
ostrand_require_package(PkgConfig DEBIAN pkg-config)
ostrand_require_package(Boost DEBIAN libboost1.74-dev ARGS 1.74)
ostrand_require_package(fmt DEBIAN libfmt-dev)
ostrand_require_package(nlohmann_json DEBIAN nlohmann-json3-dev ARGS 3.11)
ostrand_require_package(Protobuf DEBIAN libprotobuf-dev protobuf-compiler)
ostrand_require_package(GTest DEBIAN googletest libgtest-dev libgmock-dev)

ostrand_require_pkg_config(GNUTLS DEBIAN libgnutls28-dev MODULES gnutls)
ostrand_require_pkg_config(LIBB2 DEBIAN libb2-dev MODULES libb2)
ostrand_require_pkg_config(CARES DEBIAN libc-ares-dev MODULES libcares)
ostrand_require_pkg_config(MAXMINDDB DEBIAN libmaxminddb-dev MODULES libmaxminddb)
ostrand_require_pkg_config(URIPARSER DEBIAN liburiparser-dev MODULES liburiparser)
ostrand_require_pkg_config(CURL DEBIAN libcurl4-gnutls-dev MODULES libcurl)
ostrand_require_pkg_config(BROTLIDEC DEBIAN libbrotli-dev MODULES libbrotlidec)
ostrand_require_pkg_config(BROTLIENC DEBIAN libbrotli-dev MODULES libbrotlienc)
ostrand_require_pkg_config(NGTCP2 DEBIAN libngtcp2-dev libngtcp2-crypto-gnutls-dev
                           MODULES libngtcp2 libngtcp2_crypto_gnutls)

# Boost.Asio without deprecated interfaces and without the separately built Boost.System.
add_library(asio INTERFACE)
target_link_libraries(asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ERROR_CODE_HEADER_ONLY)
# g++ 12 warns that ThreadSanitizer cannot see the fences inside Asio's scheduler; with warnings
# as errors that would stop every sanitizer build of code using Asio.
if(OSTRAND_SANITIZE MATCHES "thread")
  target_compile_options(asio INTERFACE -Wno-tsan)
endif()

# System libraries (Debian 12 packages; scripts/deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
pkg_check_modules(LIBIDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
find_package(md4c CONFIG REQUIRED)

add_library(velmo_deps INTERFACE)
target_link_libraries(velmo_deps INTERFACE
  nlohmann_json::nlohmann_json CLI11::CLI11 fmt::fmt SQLite::SQLite3 CURL::libcurl
  OpenSSL::SSL OpenSSL::Crypto PkgConfig::HTTPLIB PkgConfig::GMIME PkgConfig::GUMBO
  PkgConfig::PCRE2 PkgConfig::LIBSECRET PkgConfig::LIBXML2 PkgConfig::UCHARDET PkgConfig::LIBIDN2 PkgConfig::OPENCC
  md4c::md4c-html Threads::Threads)

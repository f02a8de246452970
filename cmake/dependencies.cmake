# Every external library is found here, once; a missing one stops configuration
# with the Debian package that provides it.
find_package(PkgConfig REQUIRED)

macro(pelto_require_package var pkg)
  if(NOT ${var})
    message(FATAL_ERROR "Missing dependency: install the Debian package '${pkg}' (scripts/setup does this)")
  endif()
endmacro()

find_package(Threads REQUIRED)

find_package(Boost 1.81...<1.82 CONFIG COMPONENTS url context)
pelto_require_package(Boost_FOUND "libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev")

find_package(OpenSSL 3)
pelto_require_package(OPENSSL_FOUND "libssl-dev")

find_package(CURL)
pelto_require_package(CURL_FOUND "libcurl4-openssl-dev")

find_package(nlohmann_json 3 CONFIG)
pelto_require_package(nlohmann_json_FOUND "nlohmann-json3-dev")

find_package(fmt CONFIG)
pelto_require_package(fmt_FOUND "libfmt-dev")

find_package(spdlog CONFIG)
pelto_require_package(spdlog_FOUND "libspdlog-dev")

find_package(ICU COMPONENTS uc i18n data)
pelto_require_package(ICU_FOUND "libicu-dev")

find_package(pugixml CONFIG)
pelto_require_package(pugixml_FOUND "libpugixml-dev")

find_package(ZLIB)
pelto_require_package(ZLIB_FOUND "zlib1g-dev")

find_package(LibArchive 3)
pelto_require_package(LibArchive_FOUND "libarchive-dev")

pkg_check_modules(LIBZIP IMPORTED_TARGET libzip)
pelto_require_package(LIBZIP_FOUND "libzip-dev")

pkg_check_modules(MINIZIP IMPORTED_TARGET minizip)
pelto_require_package(MINIZIP_FOUND "libminizip-dev")

pkg_check_modules(GSF IMPORTED_TARGET libgsf-1)
pelto_require_package(GSF_FOUND "libgsf-1-dev")

find_package(PNG)
pelto_require_package(PNG_FOUND "libpng-dev")

find_package(JPEG)
pelto_require_package(JPEG_FOUND "libjpeg-dev")

find_package(Freetype)
pelto_require_package(FREETYPE_FOUND "libfreetype-dev")

pkg_check_modules(TESSERACT IMPORTED_TARGET tesseract lept)
pelto_require_package(TESSERACT_FOUND "libtesseract-dev libleptonica-dev")

find_package(GTest CONFIG)
pelto_require_package(GTest_FOUND "libgtest-dev libgmock-dev")

if(PELTO_BENCH)
  find_package(benchmark CONFIG)
  pelto_require_package(benchmark_FOUND "libbenchmark-dev")
endif()

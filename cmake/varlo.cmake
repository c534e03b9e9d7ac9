# varlo_test(NAME SOURCES... LIBS...): one GoogleTest executable, registered with CTest.
function(varlo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} varlo_warnings GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE VARLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             VARLO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# varlo_settings_library(NAME [VERSION v] [PUBKEY base64]): an object library holding the
# compiled-in settings (varlo/settings.h) of one build: the cache values, with the version and
# the public key replaced where given. Executables link exactly one of these.
function(varlo_settings_library name)
  cmake_parse_arguments(S "" "VERSION;PUBKEY" "" ${ARGN})
  set(SETTINGS_SITE_URL "${VARLO_SITE_URL}")
  set(SETTINGS_UPDATE_ENDPOINT "${VARLO_UPDATE_ENDPOINT}")
  set(SETTINGS_UPDATER_PUBKEY "${VARLO_UPDATER_PUBKEY}")
  set(SETTINGS_VERSION "${VARLO_VERSION}")
  set(SETTINGS_BUNDLE_IDENTIFIER "${VARLO_BUNDLE_IDENTIFIER}")
  if(DEFINED S_VERSION)
    set(SETTINGS_VERSION "${S_VERSION}")
  endif()
  if(DEFINED S_PUBKEY)
    set(SETTINGS_UPDATER_PUBKEY "${S_PUBKEY}")
  endif()
  # The values become C++ string literals.
  foreach(var SETTINGS_SITE_URL SETTINGS_UPDATE_ENDPOINT SETTINGS_UPDATER_PUBKEY SETTINGS_VERSION
              SETTINGS_BUNDLE_IDENTIFIER)
    string(REPLACE "\\" "\\\\" ${var} "${${var}}")
    string(REPLACE "\"" "\\\"" ${var} "${${var}}")
  endforeach()
  set(source "${PROJECT_BINARY_DIR}/generated/settings/${name}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/settings.cpp.in" "${source}" @ONLY)
  add_library(${name} OBJECT "${source}")
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src/context/include")
endfunction()

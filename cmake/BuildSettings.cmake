# Build settings: every key, token, built-in link, mirror, default address and the version live here as cache
# variables and reach the code through one generated header. None of them is ever logged.
set(CALVIMERE_VERSION_TEXT "1.0.0-1002670" CACHE STRING "Version text shared by both programs")
set(CALVIMERE_VERSION_NUMBER "1002670" CACHE STRING "Build number, against which update offers are compared")

# Further settings are added by the packages that use them (see cmake/build_settings.h.in).
include(${CMAKE_CURRENT_LIST_DIR}/Settings.cmake)

set(CALVIMERE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${CALVIMERE_GENERATED_DIR}/calvimere/build_settings.h @ONLY)
add_library(calvimere_build_settings INTERFACE)
target_include_directories(calvimere_build_settings INTERFACE ${CALVIMERE_GENERATED_DIR})

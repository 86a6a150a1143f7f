# RakNet 4.081's core, built from the sources the set-up unpacked. Its own warnings are
# silenced: we do not change its code.
set(_raknet_src "${RAKNET_DIR}/raknet/Source")
if(NOT EXISTS "${_raknet_src}/RakPeer.cpp")
  message(FATAL_ERROR "RakNet sources not found in ${_raknet_src}: run tools/setup")
endif()
file(GLOB _raknet_cpp CONFIGURE_DEPENDS "${_raknet_src}/*.cpp")
add_library(raknet_core STATIC ${_raknet_cpp})
target_include_directories(raknet_core SYSTEM PUBLIC "${_raknet_src}")
target_compile_options(raknet_core PRIVATE -w)
set_target_properties(raknet_core PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS ON POSITION_INDEPENDENT_CODE ON)
find_package(Threads REQUIRED)
target_link_libraries(raknet_core PUBLIC Threads::Threads)
# Its own undefined behaviour (negative shifts in its hash and its socket loop) is not ours to
# fix; the sanitizer builds check our code against it, with the address checks still on.
if(SANITIZE)
  target_compile_options(raknet_core PRIVATE -fno-sanitize=undefined)
endif()

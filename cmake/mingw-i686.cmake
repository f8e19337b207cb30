# Cross build for 32-bit Windows with Debian's mingw-w64 toolchain.
# Dependencies are found under the folders given in CMAKE_FIND_ROOT_PATH
# (tools/build-windows.sh passes its cache folders there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PEXLOR_MINGW_TRIPLET i686-w64-mingw32)

# The posix thread model gives std::mutex and std::call_once; win32 would not.
set(CMAKE_C_COMPILER ${PEXLOR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PEXLOR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PEXLOR_MINGW_TRIPLET}-windres)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${PEXLOR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C runtime stays msvcrt.dll, so blocks handed to the host come from the
# host's heap; -static links libgcc, libstdc++ and winpthread into the binary,
# msvcrt and the system DLLs only have import libraries and stay dynamic.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

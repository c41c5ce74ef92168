# A sanitizer's runtime must be the first library of a process. Our test
# programs link it, but UHD's own programs and Python, which the tool tests
# start and which then load the instrumented module, do not: they get it
# preloaded. In our own programs the preload names a library already first.
# The C++ library comes right after it: the runtime finds the functions it
# wraps (__cxa_throw) when it starts, and Python loads no C++ library of its
# own before it imports UHD.
set(VOZODUD_SANITIZER_TEST_ENVIRONMENT "")
if(VOZODUD_SANITIZE MATCHES "address")
    set(runtime libasan.so)
elseif(VOZODUD_SANITIZE MATCHES "thread")
    set(runtime libtsan.so)
endif()
if(runtime)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
        OUTPUT_VARIABLE runtimePath OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(runtimePath "${runtimePath}" REALPATH)
    if(NOT EXISTS "${runtimePath}")
        message(FATAL_ERROR "no ${runtime} for ${CMAKE_CXX_COMPILER}")
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
        OUTPUT_VARIABLE cxxLibrary OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(cxxLibrary "${cxxLibrary}" REALPATH)
    set(VOZODUD_SANITIZER_TEST_ENVIRONMENT "LD_PRELOAD=${runtimePath}:${cxxLibrary}")
endif()

# Compiles each of SOURCES with the firmware compiler command and checks the object: no
# bytes in writable sections (.data, .bss) and no call to memcpy, memset, memmove or a
# compiler helper. Run as a CTest test: cmake -DCLANG=... -DOBJDUMP=... -DNM=... -DROOT=...
# -DOUT=... -DSOURCES="a.cpp;b.cpp" -P FreestandingCompile.cmake
file(MAKE_DIRECTORY ${OUT})
set(Failures "")
foreach(Source IN LISTS SOURCES)
  get_filename_component(Name ${Source} NAME_WE)
  set(Object ${OUT}/${Name}.obj)
  execute_process(
    COMMAND ${CLANG} -target i686-pc-windows-msvc -ffreestanding -fno-exceptions -fno-rtti
            -mno-sse -mno-mmx -Os -std=c++17 -I${ROOT} -Wall -Wextra -Werror -c ${Source}
            -o ${Object}
    RESULT_VARIABLE Status ERROR_VARIABLE Errors)
  if(NOT Status EQUAL 0)
    string(APPEND Failures "${Source}: does not compile\n${Errors}\n")
    continue()
  endif()
  execute_process(COMMAND ${OBJDUMP} -h ${Object} OUTPUT_VARIABLE Headers)
  string(REGEX MATCHALL "[ \t]\\.(data|bss)[^ \t]*[ \t]+[0-9a-fA-F]+" Writable "${Headers}")
  foreach(Section IN LISTS Writable)
    if(NOT Section MATCHES "[ \t]0+$")
      string(APPEND Failures "${Source}: writable data:${Section}\n")
    endif()
  endforeach()
  execute_process(COMMAND ${NM} ${Object} OUTPUT_VARIABLE Symbols)
  string(REGEX MATCHALL " U (_?memcpy|_?memset|_?memmove|__[a-z]+|_all[a-z]+|_aull[a-z]+)[^\n]*"
         Helpers "${Symbols}")
  if(Helpers)
    string(APPEND Failures "${Source}: calls ${Helpers}\n")
  endif()
endforeach()
if(Failures)
  message(FATAL_ERROR "${Failures}")
endif()
list(LENGTH SOURCES Count)
message(STATUS "${Count} module sources compile freestanding with no writable data")

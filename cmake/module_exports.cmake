# cmake -DNM=… -DOUT=… -DMODULES="a.so;b.so" -P module_exports.cmake
#
# The dynamic list the program is linked with: the symbols its modules need of it, so it exports
# those and no others (some 250 of 14,000; exporting all of them cost the program some 2 MiB of
# symbol tables touched at every start, and every library's lookups went through them). Two kinds:
# what a module leaves undefined, and what it defines with vague linkage (template and inline
# entities, their static locals: a module must share the program's copy of those, as it did when
# the program exported everything). Names the program does not define are ignored by the linker.
set(names "")
foreach(module IN LISTS MODULES)
  execute_process(COMMAND ${NM} -D ${module} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -D ${module} failed")
  endif()
  string(REPLACE "\n" ";" lines "${table}")
  foreach(line IN LISTS lines)
    # "                 U name@VERSION" or "0000000000001234 W name"
    if(line MATCHES "^[0-9a-f ]* ([UWVu]) ([^ @]+)")
      list(APPEND names "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
list(JOIN names ";\n  " body)
set(text "{\n  ${body};\n};\n")
# Written only when it changes, so an unchanged list does not relink the program.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")

# tamsu_code_order(<target> <order file>)
#
# Links <target> with LLD, its functions laid out in the order the file lists
# them first (one symbol a line, bench/desktop_memory/code_order.py writes
# it), so the code a run uses shares pages: the kernel maps the pages around
# each page a process touches, and code spread over the whole text kept most
# of it resident. A name the program no longer has is passed over, a function
# the file does not list goes after the listed ones: an old order costs memory,
# never a wrong program. Without LLD the target links as before.
find_program(TAMSU_LLD ld.lld)
function(tamsu_code_order target order)
  if(NOT TAMSU_LLD)
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--symbol-ordering-file=${order}
                      -Wl,--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
  # The program's test reads its layout back against the file.
  set_property(TARGET ${target} PROPERTY TAMSU_CODE_ORDER ${order})
  # LLD keeps the program's own copy of an inline function that a library
  # has too (mold took the library's, which --exclude-libs hides): hidden in
  # the program's own files, such a copy is not exported either.
  target_compile_options(${target} PRIVATE -fvisibility-inlines-hidden)
  # The program's own files too have a section a function, so main is laid
  # out where the file lists it, not with the start-up code beside it.
  target_compile_options(${target} PRIVATE -ffunction-sections)
endfunction()

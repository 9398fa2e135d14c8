# Each program carries its own build stamp: the local date and time of the
# build, "YYYY-MM-DD HH:MM:SS". A generated source, rewritten on every build,
# defines the symbol that the shared library otherwise leaves empty.
# velk_add_build_stamp(<target>) attaches one to a program.
set(VELK_STAMP_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/write_build_stamp.cmake)

function(velk_add_build_stamp target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_stamp.cc)
  add_custom_target(${target}_stamp
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -P ${VELK_STAMP_SCRIPT}
    BYPRODUCTS ${out}
    COMMENT "Stamping ${target}")
  add_dependencies(${target} ${target}_stamp)
  target_sources(${target} PRIVATE ${out})
endfunction()

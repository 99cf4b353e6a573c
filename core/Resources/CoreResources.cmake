# The core resource bundle (string tables of the core's user-facing texts) is looked up
# beside the running executable, so every program that links the core gets a copy in its
# output folder, refreshed whenever a file of the bundle changes.

set(VORN_CORE_BUNDLE_NAME "Vorn_VornCore.bundle")
set(VORN_CORE_BUNDLE_SOURCE "${CMAKE_CURRENT_LIST_DIR}/${VORN_CORE_BUNDLE_NAME}")

# vorn_copy_core_resources(TARGET): copies the bundle beside the executable TARGET.
# Executables that share an output folder share one copy.
function(vorn_copy_core_resources target)
  get_target_property(out ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT out)
    set(out "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  string(MD5 folder_hash "${out}")
  string(SUBSTRING "${folder_hash}" 0 12 folder_hash)
  set(copy vorn_core_resources_${folder_hash})
  if(NOT TARGET ${copy})
    file(GLOB_RECURSE bundle_files CONFIGURE_DEPENDS "${VORN_CORE_BUNDLE_SOURCE}/*")
    set(stamp "${out}/${VORN_CORE_BUNDLE_NAME}.stamp")
    # Removed first, so a table deleted from the sources does not linger in the copy.
    add_custom_command(OUTPUT "${stamp}"
      COMMAND "${CMAKE_COMMAND}" -E rm -rf "${out}/${VORN_CORE_BUNDLE_NAME}"
      COMMAND "${CMAKE_COMMAND}" -E copy_directory "${VORN_CORE_BUNDLE_SOURCE}" "${out}/${VORN_CORE_BUNDLE_NAME}"
      COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
      DEPENDS ${bundle_files}
      COMMENT "Copying ${VORN_CORE_BUNDLE_NAME} to ${out}"
      VERBATIM)
    add_custom_target(${copy} DEPENDS "${stamp}")
  endif()
  add_dependencies(${target} ${copy})
endfunction()

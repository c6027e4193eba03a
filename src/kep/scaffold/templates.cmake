# The project-file templates are compiled into kep_scaffold as byte arrays, so the program
# carries them and a template edit rebuilds only the generated source.
file(GLOB_RECURSE _kep_templates CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/kep/scaffold
     ${CMAKE_CURRENT_SOURCE_DIR}/kep/scaffold/templates/*)
list(SORT _kep_templates)
set(_kep_tpl_inputs "")
foreach(t ${_kep_templates})
  list(APPEND _kep_tpl_inputs ${CMAKE_CURRENT_SOURCE_DIR}/kep/scaffold/${t})
endforeach()
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/scaffold_templates.cpp
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR}/kep/scaffold "-DFILES=${_kep_templates}"
          -DOUT=${CMAKE_CURRENT_BINARY_DIR}/scaffold_templates.cpp -P ${CMAKE_CURRENT_SOURCE_DIR}/kep/scaffold/embed.cmake
  DEPENDS ${_kep_tpl_inputs} ${CMAKE_CURRENT_SOURCE_DIR}/kep/scaffold/embed.cmake
  COMMENT "Embedding project templates" VERBATIM)
target_sources(kep_scaffold PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/scaffold_templates.cpp)

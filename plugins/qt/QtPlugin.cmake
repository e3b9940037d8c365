# morvik_qt_plugin(TARGET QT_MAJOR): the image-format plugin built against
# Qt QT_MAJOR, whose packages are already found in the calling folder.
function(morvik_qt_plugin target major)
  add_library(${target} MODULE ${PROJECT_SOURCE_DIR}/plugins/qt/TimImagePlugin.cpp
                               ${PROJECT_SOURCE_DIR}/plugins/qt/TimImagePlugin.h)
  target_link_libraries(${target} PRIVATE tim_loader Qt${major}::Gui)
  set_target_properties(${target} PROPERTIES
    AUTOMOC ON
    OUTPUT_NAME morvik-tim
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/imageformats)
  morvik_host_module(${target})

  # Qt 6 records its tools' locations per configuration only.
  get_target_property(qmake Qt${major}::qmake IMPORTED_LOCATION)
  if(NOT qmake)
    get_target_property(configurations Qt${major}::qmake IMPORTED_CONFIGURATIONS)
    list(GET configurations 0 configuration)
    get_target_property(qmake Qt${major}::qmake IMPORTED_LOCATION_${configuration})
  endif()
  foreach(name IN ITEMS QT_INSTALL_PREFIX QT_INSTALL_PLUGINS)
    execute_process(COMMAND ${qmake} -query ${name} OUTPUT_VARIABLE ${name}
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  morvik_plugin_destination(destination "${QT_INSTALL_PLUGINS}/imageformats" "${QT_INSTALL_PREFIX}")
  install(TARGETS ${target} LIBRARY DESTINATION "${destination}")
  set_property(GLOBAL APPEND PROPERTY MORVIK_QT_PLUGIN_FOLDERS "${QT_INSTALL_PLUGINS}")
endfunction()

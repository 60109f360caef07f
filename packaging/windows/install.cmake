# The installed layout on Windows: PREFIX\bin\zolt-eventlogger.exe, beside it
# PREFIX\conf\ with the commented sample settings and PREFIX\PersistentData\
# (the state file). The log folder of the sample log.yml is made by the
# service itself.
install(FILES ${CMAKE_SOURCE_DIR}/examples/conf/server.yml ${CMAKE_SOURCE_DIR}/examples/conf/command.yml
              ${CMAKE_SOURCE_DIR}/examples/conf/log.yml DESTINATION conf)
install(DIRECTORY DESTINATION PersistentData)
# What to do first, for the administrator who opens the zip or the folder.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/windows/readme.txt DESTINATION .)

# What `cmake --install` puts where, in the layout of the Linux filesystem
# hierarchy, and the Debian package CPack makes from the same rules:
#   bin/loresieve, bin/gantry-board          the door and the board bridge
#   share/loresieve/door/                    the door's default files (question
#                                            files, opening and closing screens),
#                                            copied by the sysop into the door's
#                                            working directory, which the door
#                                            reads and where it appends ANSWERS.TXT
#   share/loresieve/display/                 CHATSTART, CHATEND, LOCKOUT, TIMEOUT
#                                            (.ANS and .ASC): gantry-board points
#                                            the door here when the board gives no
#                                            display path
#   share/loresieve/web/                     the page for callers in a browser
#                                            (index.html, xterm/)
#   share/doc/loresieve/README.md            how to set it up and run it
# Nothing is installed into a writable place: the sysop's copy of the door's
# files is theirs, so an upgrade never overwrites their edits.
include(GNUInstallDirs)

# gantry-board finds the display screens from where it runs, so an install
# under any prefix (or unpacked from the package anywhere) works alike.
set(GANTRY_DATA_SUBDIR ${CMAKE_INSTALL_DATADIR}/loresieve)
file(RELATIVE_PATH gantry_data_from_bin /${CMAKE_INSTALL_BINDIR} /${GANTRY_DATA_SUBDIR})
target_compile_definitions(board_tools PRIVATE GANTRY_DATA_FROM_BIN="${gantry_data_from_bin}")

install(TARGETS loresieve gantry-board RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  examples/board/door/QUIZGATE.CF1 examples/board/door/QUIZGATE.CF2
  examples/board/door/QUIZGATE.ANS examples/board/door/QUIZGATE.ASC
  examples/board/door/JOINED.ANS examples/board/door/JOINED.ASC
  DESTINATION ${GANTRY_DATA_SUBDIR}/door)
install(FILES
  examples/board/bbs/display/CHATSTART.ANS examples/board/bbs/display/CHATSTART.ASC
  examples/board/bbs/display/CHATEND.ANS examples/board/bbs/display/CHATEND.ASC
  examples/board/bbs/display/LOCKOUT.ANS examples/board/bbs/display/LOCKOUT.ASC
  examples/board/bbs/display/TIMEOUT.ANS examples/board/bbs/display/TIMEOUT.ASC
  DESTINATION ${GANTRY_DATA_SUBDIR}/display)
# The page gantry-board listen --web serves, with the xterm.js it loads.
install(FILES tools/web/index.html DESTINATION ${GANTRY_DATA_SUBDIR}/web)
install(FILES tools/web/xterm/xterm.js tools/web/xterm/xterm.css tools/web/xterm/LICENSE
  DESTINATION ${GANTRY_DATA_SUBDIR}/web/xterm)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package is made from what is built; making it must not start a build
# (the install test makes one while other tests run).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_PACKAGE_NAME loresieve)
set(CPACK_PACKAGE_VENDOR "loresieve")
set(CPACK_PACKAGE_CONTACT "loresieve maintainers <maintainers@loresieve.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "BBS door: a scene-knowledge check, on the gantry door kit and a stand-in PC")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
include(CPack)

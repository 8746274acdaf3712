# What `cmake --install build [--prefix P]` puts on a machine (DESTDIR is
# honoured).  With the prefix /usr:
#
#   /usr/sbin/vornad, /usr/sbin/kelvane-setup, /usr/bin/dbrestore
#   /usr/lib/vornad/             the agent's library directory (libdir):
#                                tavrik, vornadauth, links to the system's
#                                e2fsck and resize2fs
#   /etc/vornad/server.allow/    the allowed backup servers' keys
#   /etc/vornad/agent_config     the agent's configuration (a commented
#                                sample; an existing file is kept), with
#                                agent_config.sample beside it
#   /var/cache/vornad, /var/lib/vornad   cachedir and dbdir (root's, 0700)
#   /usr/sbin/kelvane/conf/setup.properties   the setup tool's settings
#                                (commented; an existing file is kept),
#                                and conf/server.allow, a link to the
#                                agent's /etc/vornad/server.allow
#   /usr/src/quillan/2.6/        the driver's sources and Kbuild Makefile
#   /usr/src/quillan/README.md   what a build of the driver needs
#   /usr/share/doc/kelvane/      README.md and configuration.md
#
# Another prefix P puts the configuration in P/etc and the directories in
# P/var.  Programs go by target, so a move of their source folder changes
# nothing here.  No stand-in of this machine (the kernel stand-in, the
# kernel host and its routing client, pickmodule's stand-in, lvdisplay and
# the volume scripts' stand-ins, the test driver) is ever installed.  The
# packagers' build (BUILD_TESTING=OFF) installs the same tree, and
# `cmake --install --strip` strips the programs.

foreach(program vornad kelvane-setup)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION sbin)
  endif()
endforeach()
if(TARGET dbrestore)
  install(TARGETS dbrestore RUNTIME DESTINATION bin)
endif()
foreach(program tavrik vornadauth)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION lib/vornad)
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
        DESTINATION share/doc/kelvane)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/quillan/2.6/ DESTINATION src/quillan/2.6
        FILES_MATCHING PATTERN "*.c" PATTERN "*.h" PATTERN "Makefile")
install(FILES ${PROJECT_SOURCE_DIR}/quillan/README.md DESTINATION src/quillan)

# The rest depends on the prefix given at install time.
find_program(VORNAD_E2FSCK e2fsck PATHS /usr/sbin /sbin NO_DEFAULT_PATH)
find_program(VORNAD_RESIZE2FS resize2fs PATHS /usr/sbin /sbin NO_DEFAULT_PATH)
install(CODE "
  set(VORNAD_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(VORNAD_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(VORNAD_E2FSCK \"${VORNAD_E2FSCK}\")
  set(VORNAD_RESIZE2FS \"${VORNAD_RESIZE2FS}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install-layout.cmake)

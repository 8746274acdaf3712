# Run by `cmake --install` (see install.cmake): the agent's configuration,
# directories and library links, and the setup tool's settings, for the
# prefix of this install.

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(etc "/etc")
  set(var "/var")
else()
  set(etc "${prefix}/etc")
  set(var "${prefix}/var")
endif()

# The values the sample configuration is made with.
set(VORNAD_CONFDIR "${etc}/vornad")
set(VORNAD_CACHEDIR "${var}/cache/vornad")
set(VORNAD_DBDIR "${var}/lib/vornad")
# Where kelvane-setup puts the module of an agent-only installation.
set(VORNAD_MODULESDIR "/lib/modules/vornad")
set(VORNAD_LIBDIR "${prefix}/lib/vornad")
set(VORNAD_SAMPLE_CONFIG "${VORNAD_CONFDIR}/agent_config")
set(VORNAD_DOCDIR "${prefix}/share/doc/kelvane")
# kelvane-setup's install base is /usr/sbin/kelvane: with the prefix /usr
# its settings land where it looks (else it needs --dev-test-paths).
set(KELVANE_CONF "${prefix}/sbin/kelvane/conf")

set(root "$ENV{DESTDIR}")

# Root's alone.  The cache directory is the confined children's root: it
# must be writable by no one else, and searchable by them (0711), who
# reach their own directories in it (sums/, the checksums a backup
# fetches) as a user of their own.
foreach(dir "${VORNAD_CONFDIR}" "${VORNAD_CACHEDIR}" "${VORNAD_DBDIR}")
  message(STATUS "Installing: ${root}${dir}")
  file(MAKE_DIRECTORY "${root}${dir}")
  if(dir STREQUAL VORNAD_CACHEDIR)
    file(CHMOD "${root}${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_EXECUTE
         WORLD_EXECUTE)
  else()
    file(CHMOD "${root}${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()
endforeach()

# The backup servers' keys that kelvane-setup installs (--get-key,
# --stdin-key) go to <install base>/conf/server.allow: a link to the
# agent's own list.
set(allow "${VORNAD_CONFDIR}/server.allow")
file(MAKE_DIRECTORY "${root}${allow}")
file(CHMOD "${root}${allow}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(MAKE_DIRECTORY "${root}${KELVANE_CONF}")
if(NOT EXISTS "${root}${KELVANE_CONF}/server.allow" AND NOT IS_SYMLINK "${root}${KELVANE_CONF}/server.allow")
  file(CREATE_LINK "${allow}" "${root}${KELVANE_CONF}/server.allow" SYMBOLIC)
  message(STATUS "Installing: ${root}${KELVANE_CONF}/server.allow -> ${allow}")
endif()

# A restore runs e2fsck and resize2fs from the library directory.
file(MAKE_DIRECTORY "${root}${VORNAD_LIBDIR}")
foreach(pair "e2fsck=${VORNAD_E2FSCK}" "resize2fs=${VORNAD_RESIZE2FS}")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(LENGTH pair n)
  if(n EQUAL 2)
    list(GET pair 1 target)
    set(link "${root}${VORNAD_LIBDIR}/${name}")
    file(REMOVE "${link}")
    file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
    message(STATUS "Installing: ${link} -> ${target}")
  else()
    message(WARNING "no ${name} on this machine: link it into ${VORNAD_LIBDIR} before a restore asks for it")
  endif()
endforeach()

# A sample goes beside a file an operator may have edited, and under that
# file's name only while there is none.
function(install_sample source directory name)
  set(dest "${root}${directory}")
  file(MAKE_DIRECTORY "${dest}")
  message(STATUS "Installing: ${dest}/${name}.sample")
  file(COPY_FILE "${source}" "${dest}/${name}.sample")
  if(EXISTS "${dest}/${name}")
    message(STATUS "Keeping: ${dest}/${name}")
  else()
    message(STATUS "Installing: ${dest}/${name}")
    file(COPY_FILE "${source}" "${dest}/${name}")
  endif()
endfunction()

set(made "${VORNAD_BINARY_DIR}/agent_config.sample")
configure_file("${VORNAD_SOURCE_DIR}/agent/config/agent_config.sample.in" "${made}" @ONLY)
install_sample("${made}" "${VORNAD_CONFDIR}" agent_config)
install_sample("${VORNAD_SOURCE_DIR}/setup/setup.properties.sample" "${KELVANE_CONF}" setup.properties)

# Install-time half of the installation (included from the install code of
# packaging/CMakeLists.txt): writes the example configuration and the unit
# with the full paths of the prefix being installed to, then installs them
# and the community list.
#
# In: CMAKE_INSTALL_PREFIX (the prefix of this installation), DESTDIR (the
# environment), QEV_PACKAGING_SOURCE_DIR, QEV_PACKAGING_BINARY_DIR,
# QEV_SYSCONFDIR, QEV_SBINDIR and QEV_BINDIR (as GNUInstallDirs set them when
# the build was configured), QEV_SYSTEMD_UNITDIR, QEV_EXPORTER_UNIT (whether
# the exporter and its unit are installed).

string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")

# GNUInstallDirs' configuration directory for this prefix: /etc for / and
# /usr, /etc/opt/<name> for /opt/<name>, <prefix>/etc otherwise; an absolute
# or changed value is kept.
if(IS_ABSOLUTE "${QEV_SYSCONFDIR}")
  set(etc_dir "${QEV_SYSCONFDIR}")
elseif(QEV_SYSCONFDIR STREQUAL "etc" AND prefix MATCHES "^/(usr)?$")
  set(etc_dir "/etc")
elseif(QEV_SYSCONFDIR STREQUAL "etc" AND prefix MATCHES "^/opt/(.+)$")
  set(etc_dir "/etc/opt/${CMAKE_MATCH_1}")
else()
  set(etc_dir "${prefix}/${QEV_SYSCONFDIR}")
endif()
string(REGEX REPLACE "^//+" "/" etc_dir "${etc_dir}")

# A program directory of GNUInstallDirs as a full path: an absolute value as
# it is, a relative one below the prefix.
function(qev_program_dir out dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${prefix}/${dir}")
  endif()
  string(REGEX REPLACE "^//+" "/" dir "${dir}")
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
qev_program_dir(sbin_dir "${QEV_SBINDIR}")
qev_program_dir(bin_dir "${QEV_BINDIR}")

if(QEV_SYSTEMD_UNITDIR STREQUAL "")
  if(prefix MATCHES "^/(usr)?$")
    set(unit_dir "/lib/systemd/system")
  else()
    set(unit_dir "${prefix}/lib/systemd/system")
  endif()
elseif(IS_ABSOLUTE "${QEV_SYSTEMD_UNITDIR}")
  set(unit_dir "${QEV_SYSTEMD_UNITDIR}")
else()
  set(unit_dir "${prefix}/${QEV_SYSTEMD_UNITDIR}")
endif()

set(QEV_CONF_DIR "${etc_dir}/qev")
set(QEV_CONF_FILE "${QEV_CONF_DIR}/supernode.conf")
set(QEV_COMMUNITY_LIST "${QEV_CONF_DIR}/community.list")

# One staging directory per installation, so that installations to several
# prefixes or DESTDIRs can run at the same time.
string(MD5 stage_key "$ENV{DESTDIR}|${prefix}")
set(stage "${QEV_PACKAGING_BINARY_DIR}/install-stage/${stage_key}")
file(MAKE_DIRECTORY "${stage}")

configure_file("${QEV_PACKAGING_SOURCE_DIR}/supernode.conf.in" "${stage}/supernode.conf" @ONLY)

# The unit in the source tree is written for the prefix /usr.
file(READ "${QEV_PACKAGING_SOURCE_DIR}/systemd/qev-supernode.service" unit)
string(REPLACE "/usr/sbin/supernode" "${sbin_dir}/supernode" unit "${unit}")
string(REPLACE "/etc/qev/supernode.conf" "${QEV_CONF_FILE}" unit "${unit}")
file(WRITE "${stage}/qev-supernode.service" "${unit}")
set(units "${stage}/qev-supernode.service")
if(QEV_EXPORTER_UNIT)
  file(READ "${QEV_PACKAGING_SOURCE_DIR}/systemd/qev-supernode-exporter.service" unit)
  string(REPLACE "/usr/bin/supernode-exporter" "${bin_dir}/supernode-exporter" unit "${unit}")
  file(WRITE "${stage}/qev-supernode-exporter.service" "${unit}")
  list(APPEND units "${stage}/qev-supernode-exporter.service")
endif()

# file(INSTALL) puts DESTDIR in front of these absolute paths itself.
# Secrets: readable by root only; systemd hands the service a copy.
file(INSTALL DESTINATION "${QEV_CONF_DIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
     FILES "${stage}/supernode.conf")
file(INSTALL DESTINATION "${QEV_CONF_DIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${QEV_PACKAGING_SOURCE_DIR}/community.list")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES ${units})

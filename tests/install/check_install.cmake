# The installed tree, checked as a packager would: `cmake --install --strip` of the build into
# a scratch prefix must put exactly the two programs (stripped), their manual pages (gzipped),
# the copyright, the changelog (gzipped) and the sample unit in place, and each must work from
# there.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DCONFIG=... -DVERSION=... -DBINDIR=... -DMANDIR=...
#         -DDOCDIR=... -P check_install.cmake
#
# The manual pages are rendered with every groff warning on, and the unit is checked with
# systemd-analyze; a tool that is missing is reported and its check skipped.
cmake_minimum_required(VERSION 3.25)

set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

# A check made with a tool that may be missing: the command's words follow the timeout in
# seconds, TOOL standing for the tool's path (a word may not hold a semicolon). Fails with the
# text when the command exits with another status than 0 or writes to standard error; without
# the tool, a notice says what is not checked.
function(check_with tool failure not_checked timeout)
  string(MAKE_C_IDENTIFIER "found_${tool}" found)
  find_program(${found} "${tool}")
  if(NOT ${found})
    message(NOTICE "${tool} not found: ${not_checked}")
    return()
  endif()
  set(command ${ARGN})
  list(TRANSFORM command REPLACE "^TOOL$" "${${found}}")
  execute_process(${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT ${timeout})
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    fail("${failure} (status ${status}):\n${out}${err}")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(
  COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --strip --prefix "${PREFIX}" --config
          "${CONFIG}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

# Exactly these files, nothing more.
set(expected
    "${BINDIR}/vostrel_hub"
    "${BINDIR}/vostrel_term"
    "${DOCDIR}/changelog.gz"
    "${DOCDIR}/copyright"
    "${DOCDIR}/examples/vostrel_hub.service"
    "${MANDIR}/man1/vostrel_hub.1.gz"
    "${MANDIR}/man1/vostrel_term.1.gz")
list(SORT expected)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
if(NOT installed STREQUAL expected)
  fail("installed files differ\n  expected: ${expected}\n  installed: ${installed}")
endif()

# The programs run from the prefix; --help names each argument of the usage line, and the
# manual page has an entry for each.
foreach(program vostrel_hub vostrel_term)
  set(path "${PREFIX}/${BINDIR}/${program}")
  execute_process(COMMAND "${path}" --version RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 30)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "${program} ${VERSION}\n" OR NOT err STREQUAL "")
    fail("${program} --version: status ${status}, output '${out}', errors '${err}'")
  endif()
  execute_process(COMMAND "${path}" --help RESULT_VARIABLE status OUTPUT_VARIABLE help
                  ERROR_VARIABLE err TIMEOUT 30)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    fail("${program} --help: status ${status}, errors '${err}'")
  endif()
  # The page, gzipped with -9n (the same bytes from the same source), read back.
  set(page "${PREFIX}/${MANDIR}/man1/${program}.1.gz")
  execute_process(COMMAND gzip -dc "${page}" RESULT_VARIABLE status OUTPUT_VARIABLE page_text
                  ERROR_VARIABLE err TIMEOUT 30)
  if(NOT status EQUAL 0)
    fail("${program}.1.gz does not unpack: ${err}")
  endif()
  # The header: the magic, deflate, no flags (no file name) and a time stamp of 0.
  file(READ "${page}" header LIMIT 8 HEX)
  if(NOT header STREQUAL "1f8b080000000000")
    fail("${program}.1.gz has a name or time stamp in its header (not gzip -n): ${header}")
  endif()
  string(REGEX MATCH "^usage: [^\n]*" usage "${help}")
  string(REGEX MATCHALL "<[a-z_]+" names "${usage}")
  if(names STREQUAL "")
    fail("${program} --help starts with no usage line: '${help}'")
  endif()
  foreach(name ${names})
    string(SUBSTRING "${name}" 1 -1 name)
    if(NOT page_text MATCHES "\n\\.TP\n\\.I ${name}\n")
      fail("${program}.1 has no entry for the argument ${name}")
    endif()
  endforeach()
  string(TOUPPER "${program}" upper)
  if(NOT page_text MATCHES "\n\\.TH ${upper} 1 [^\n]*\"Vostrel ${VERSION}\"")
    fail("${program}.1: its .TH line does not name version ${VERSION}")
  endif()

  # -ww: every warning, also the undefined macros and registers that -wall leaves out.
  check_with(groff "${program}.1 does not render cleanly (groff -ww)" "${program}.1 not rendered"
             30 COMMAND gzip -dc "${page}" COMMAND TOOL -man -ww -Tutf8 -z)
endforeach()

# The programs are stripped: no symbol table is left (file(1) says so when it is there).
find_program(FILE_COMMAND file)
if(FILE_COMMAND)
  foreach(program vostrel_hub vostrel_term)
    execute_process(COMMAND "${FILE_COMMAND}" -b "${PREFIX}/${BINDIR}/${program}"
                    OUTPUT_VARIABLE kind TIMEOUT 30)
    if(NOT kind MATCHES ", stripped")
      fail("${program} is not stripped: ${kind}")
    endif()
  endforeach()
else()
  message(NOTICE "file not found: the programs' stripping not checked")
endif()

# The copyright is in the machine-readable format, for the Apache licence; the changelog's
# first entry is this version's.
file(READ "${PREFIX}/${DOCDIR}/copyright" copyright)
foreach(field "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
              "Files: *" "License: Apache-2.0")
  string(FIND "${copyright}" "${field}\n" at)
  if(at EQUAL -1)
    fail("copyright has no line '${field}'")
  endif()
endforeach()
execute_process(COMMAND gzip -dc "${PREFIX}/${DOCDIR}/changelog.gz" OUTPUT_VARIABLE changelog
                TIMEOUT 30)
if(NOT changelog MATCHES "^vostrel \\(${VERSION}\\) ")
  fail("changelog.gz does not begin with version ${VERSION}: '${changelog}'")
endif()

# The unit starts the installed hub, with input from /dev/null, as a dynamic user, and is
# restarted on failure; systemd-analyze finds nothing wrong with it (with the installed
# manual pages on MANPATH, for its Documentation= line).
set(unit "${PREFIX}/${DOCDIR}/examples/vostrel_hub.service")
file(READ "${unit}" unit_text)
foreach(setting "ExecStart=${PREFIX}/${BINDIR}/vostrel_hub " "StandardInput=null"
                "DynamicUser=yes" "Restart=on-failure" "RestartPreventExitStatus=2")
  string(FIND "${unit_text}" "\n${setting}" at)
  if(at EQUAL -1)
    fail("vostrel_hub.service has no line starting with '${setting}'")
  endif()
endforeach()
check_with(systemd-analyze "systemd-analyze verify vostrel_hub.service"
           "vostrel_hub.service not verified" 60
           COMMAND ${CMAKE_COMMAND} -E env "MANPATH=${PREFIX}/${MANDIR}" TOOL verify "${unit}")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} check(s) of the installed tree failed")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "installed tree in order: ${installed}")

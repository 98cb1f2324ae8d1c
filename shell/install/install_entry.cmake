# Writes the desktop entry of one program at install time, when the prefix
# (cmake --install --prefix) is known, so Exec names the installed file.
# Expects entry_template, entry_stage (a folder of the build tree),
# entry_file, entry_program, entry_name, entry_comment, bin_dir and
# data_dir (the last two relative to the prefix or absolute). Outside a
# staged install (DESTDIR empty) it also refreshes the folder's handler
# cache, so tessaron: links find the program at once.

cmake_path(ABSOLUTE_PATH bin_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE bin_full)
cmake_path(ABSOLUTE_PATH data_dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE data_full)
# Its names share the install script's scope, where a variable named like a
# component (`program`) would stand in for that word in the script's
# if(... STREQUAL "program") and drop the rules that follow.
set(entry_path "${bin_full}/${entry_program}")

if(entry_path MATCHES "[\n\r]")
  message(FATAL_ERROR "the install folder ${bin_full} holds a line break, which a desktop entry can't carry")
endif()
# The Exec rules: an argument with a reserved character goes in double
# quotes, where " ` $ \ take a backslash, and the string rules then double
# every backslash; a literal % is %%.
set(entry_exec "${entry_path}")
if(entry_exec MATCHES "[ \t\"'\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\\\\\" entry_exec "${entry_exec}")
  string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" entry_exec "${entry_exec}")
  set(entry_exec "\"${entry_exec}\"")
endif()
string(REPLACE "%" "%%" entry_exec "${entry_exec}")

# Drawn in the build tree (one folder per prefix, so installs to two
# prefixes at once don't meet), then installed like every other file:
# DESTDIR applies and the file joins install_manifest.txt.
set(applications "${data_full}/applications")
string(MD5 prefix_key "${CMAKE_INSTALL_PREFIX}")
set(staged "${entry_stage}/${prefix_key}/${entry_file}")
configure_file("${entry_template}" "${staged}" @ONLY)
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${staged}")

if("$ENV{DESTDIR}" STREQUAL "")
  find_program(update_desktop_database update-desktop-database)
  if(update_desktop_database)
    execute_process(COMMAND "${update_desktop_database}" -q "${applications}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(WARNING "update-desktop-database ${applications} failed (${status}); tessaron: links may not reach the program until it runs")
    endif()
  endif()
endif()

# What Windows shows of our programs and DLLs: a version resource (Explorer's
# Details tab, installers, crash reports), for programs an application
# manifest and, where given, the icon. Nothing happens on other systems.
#
#   halden_windows_identity(TARGET PRODUCT "..." DESCRIPTION "..." VERSION x.y.z
#                           [ICON_SVG file.svg] [UTF8])
#
# UTF8 makes UTF-8 the process's ANSI code page (Windows 10 1903 and later):
# only for programs whose 8-bit texts never meet a peer's, since the vision
# port's requests come in the system's code page.
set(HALDEN_COMPANY "The Halden developers")
set(HALDEN_COPYRIGHT "Copyright (C) 2026-2027 the Halden developers; GPL 3 or later")

function(halden_windows_identity target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "UTF8" "PRODUCT;DESCRIPTION;VERSION;ICON_SVG" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  set(ARG_NAME ${target})
  if(type STREQUAL "EXECUTABLE")
    set(ARG_FILE_NAME ${target}.exe)
    set(FILE_TYPE VFT_APP)
  else()
    set(ARG_FILE_NAME ${target}.dll)
    set(FILE_TYPE VFT_DLL)
  endif()
  string(REPLACE "." "," VERSION_COMMAS "${ARG_VERSION},0")
  set(VERSION_DOTS4 "${ARG_VERSION}.0")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-identity)
  set(ICON_LINE "")
  set(MANIFEST_LINE "")
  set(CODE_PAGE_LINE "")
  set(depends "")
  if(ARG_ICON_SVG)
    # The pictures Explorer, the taskbar and the Start menu pick from.
    set(icon ${dir}/${target}.ico)
    set(pngs "")
    foreach(size 16 24 32 48 64)
      list(APPEND pngs ${dir}/icon-${size}.png)
    endforeach()
    add_custom_command(OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND sh -c "for s in 16 24 32 48 64 256; do gdk-pixbuf-thumbnailer -s $s '${ARG_ICON_SVG}' '${dir}'/icon-$s.png || exit 1; done"
      # The largest one as PNG, as Windows Vista and later read it (a bitmap would be 256 KiB).
      COMMAND icotool -c -o ${icon} ${pngs} -r ${dir}/icon-256.png
      DEPENDS ${ARG_ICON_SVG}
      COMMENT "Making the icon of ${target} from its SVG"
      VERBATIM)
    # IDI_ICON1: the name Qt's Windows platform loads for its windows' icon.
    set(ICON_LINE "IDI_ICON1 ICON \"${icon}\"")
    list(APPEND depends ${icon})
  endif()
  if(type STREQUAL "EXECUTABLE")
    if(ARG_UTF8)
      set(CODE_PAGE_LINE
          "      <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in ${dir}/${target}.manifest @ONLY)
    # 1: the manifest of a program (RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID).
    set(MANIFEST_LINE "1 24 \"${dir}/${target}.manifest\"")
    list(APPEND depends ${dir}/${target}.manifest)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/identity.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS "${depends}")
endfunction()

# A test that PROGRAM --version prints "PROGRAM VERSION" and nothing else.
function(halden_version_test target version)
  if(NOT HALDEN_TESTS OR WIN32)
    return()
  endif()
  string(REPLACE "." "\\." pattern "^${target} ${version}\n$")
  add_test(NAME Version.${target} COMMAND ${target} --version)
  set_tests_properties(Version.${target} PROPERTIES PASS_REGULAR_EXPRESSION "${pattern}" TIMEOUT 30)
endfunction()

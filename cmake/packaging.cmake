# Installing the program as a desktop calculator (`make install`, through
# cmake --install) and packing the same files into a Debian package
# (`make package`, through CPack). What is installed names a calculator and
# nothing else: the executable, a desktop entry "Calculator", its icon in the
# hicolor theme, AppStream metadata, the manual page calculator(1), and the
# copyright file and changelog Debian asks of every package.
include(GNUInstallDirs)

set(CALCVAULT_APP_ID org.keypadcalculator.Calculator)
set(CALCVAULT_PACKAGE_NAME keypad-calculator)
set(CALCVAULT_DESKTOP_DIR ${PROJECT_SOURCE_DIR}/resources/desktop)
set(CALCVAULT_ICON_DIR ${PROJECT_SOURCE_DIR}/resources/icons)
set(CALCVAULT_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${CALCVAULT_PACKAGE_NAME})

# The manual page and the changelog are installed compressed as Debian wants
# them: gzip at its best, without a name or a time stamp inside.
set(CALCVAULT_GZIPPED)
foreach(source resources/man/calculator.1 resources/package/changelog)
  get_filename_component(name ${source} NAME)
  set(copy ${PROJECT_BINARY_DIR}/packaging/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND CALCVAULT_GZIPPED ${copy}.gz)
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${CALCVAULT_GZIPPED})

install(TARGETS calculator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CALCVAULT_DESKTOP_DIR}/${CALCVAULT_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CALCVAULT_DESKTOP_DIR}/${CALCVAULT_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# resources/make_icon.py draws these from the same shapes as the window icon.
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${CALCVAULT_ICON_DIR}/${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${CALCVAULT_APP_ID}.png)
endforeach()
install(FILES ${CALCVAULT_ICON_DIR}/calculator.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${CALCVAULT_APP_ID}.svg)
install(FILES ${PROJECT_BINARY_DIR}/packaging/calculator.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/resources/package/copyright
              ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CALCVAULT_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CALCVAULT_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pocket calculator for the desktop")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A small calculator with a dark keypad for adding, subtracting, multiplying\nand dividing, used with the mouse or the keyboard.")
# The same maintainer as in the changelog and the copyright file.
set(CPACK_PACKAGE_CONTACT "Keypad Calculator maintainers <maintainers@keypadcalculator.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION math)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The libraries the executable links come from dpkg-shlibdeps (Debian's
# libqt6gui6 carries the X11 platform plugin as well).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own Hebrew texts (the standard dialogs' buttons and captions).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
# The Hebrew texts and the folder and file signs of the lists, the system's
# opener that hands a file to the user's own application, and the image
# plugins the built-in viewer reads WebP, TIFF and SVG with (loaded at run
# time, so not among the linked libraries).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-dejavu-core, fonts-noto-color-emoji, libglib2.0-bin | xdg-utils, qt6-image-formats-plugins, libqt6svg6")
include(CPack)

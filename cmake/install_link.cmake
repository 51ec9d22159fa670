# install_link(TARGET LINK): installs a symbolic link at LINK, relative to
# the install prefix, pointing at TARGET as written (relative to the link's
# directory). The link goes into CMake's install manifest like every
# installed file, so that tools/uninstall.sh removes it too.
function(install_link target link)
    install(CODE "set(link_target [[${target}]])\nset(link_path [[${link}]])")
    install(CODE [[
        set(installed "${CMAKE_INSTALL_PREFIX}/${link_path}") # as the manifest lists files
        set(path "$ENV{DESTDIR}${installed}")
        get_filename_component(dir "${path}" DIRECTORY)
        file(MAKE_DIRECTORY "${dir}")
        file(REMOVE "${path}")
        file(CREATE_LINK "${link_target}" "${path}" SYMBOLIC)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${installed}")
        message(STATUS "Linking: ${path} -> ${link_target}")
    ]])
endfunction()

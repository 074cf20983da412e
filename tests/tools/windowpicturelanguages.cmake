# Renders the window with window_picture in English and in German and fails when the two pictures are the
# same: the tool speaks the language of LANG, as the program does.
# Usage: cmake -DPICTURE_TOOL=<window_picture> -DOUTPUT_DIR=<dir> -P windowpicturelanguages.cmake
foreach(language C de_DE.UTF-8)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LC_ALL --unset=LC_MESSAGES --unset=LC_NUMERIC
            --unset=LANGUAGE LANG=${language} QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 ${PICTURE_TOOL} ${OUTPUT_DIR}/window_${language}.png
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "window_picture failed for LANG=${language}: ${result}")
    endif()
endforeach()
file(SHA256 ${OUTPUT_DIR}/window_C.png english)
file(SHA256 ${OUTPUT_DIR}/window_de_DE.UTF-8.png german)
if(english STREQUAL german)
    message(FATAL_ERROR "the German window picture is the English one")
endif()

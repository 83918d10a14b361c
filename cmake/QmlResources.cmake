# gate_qml_resources(<target>): compiles the interface files of qml/qml.qrc into
# <target> as the one resource "qml", together with what the build makes: the
# DejaVu Sans font copied from the system's fonts-dejavu-core and the Greek
# translation compiled by lrelease. One resource name keeps Q_INIT_RESOURCE(qml)
# the only call a static library's users need.
set(GATE_DEJAVU_FONT /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
    CACHE FILEPATH "DejaVu Sans TrueType file (Debian package fonts-dejavu-core)")

function(gate_qml_resources target)
  set(qml_dir ${PROJECT_SOURCE_DIR}/qml)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/qml_generated)
  file(MAKE_DIRECTORY ${gen_dir}/fonts)

  if(NOT EXISTS ${GATE_DEJAVU_FONT})
    message(FATAL_ERROR "DejaVu Sans not found at ${GATE_DEJAVU_FONT}: install fonts-dejavu-core (scripts/setup)")
  endif()
  set(font ${gen_dir}/fonts/DejaVuSans.ttf)
  add_custom_command(OUTPUT ${font}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${GATE_DEJAVU_FONT} ${font}
    DEPENDS ${GATE_DEJAVU_FONT}
    VERBATIM)

  set_source_files_properties(${qml_dir}/translations/ridu-zuvireva-zu_el_GR.ts
    PROPERTIES OUTPUT_LOCATION ${gen_dir}/translations)
  qt5_add_translation(qm_files ${qml_dir}/translations/ridu-zuvireva-zu_el_GR.ts)

  set(generated_qrc ${gen_dir}/generated.qrc)
  file(CONFIGURE OUTPUT ${generated_qrc} CONTENT [[<RCC>
    <qresource prefix="/qml">
        <file alias="fonts/DejaVuSans.ttf">@font@</file>
        <file alias="translations/ridu-zuvireva-zu_el_GR.qm">@qm_files@</file>
    </qresource>
</RCC>
]] @ONLY)

  # The checked-in list and the generated one go through one rcc run; rcc's
  # depfile tells the build which interface files the resource holds.
  set(out ${gen_dir}/qrc_qml.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND Qt5::rcc --name qml --depfile ${out}.d -o ${out} ${qml_dir}/qml.qrc ${generated_qrc}
    DEPENDS ${qml_dir}/qml.qrc ${generated_qrc} ${font} ${qm_files} Qt5::rcc
    DEPFILE ${out}.d
    VERBATIM)
  set_source_files_properties(${out} PROPERTIES SKIP_AUTOGEN ON)
  set_source_files_properties(${qml_dir}/qml.qrc PROPERTIES SKIP_AUTORCC ON)
  target_sources(${target} PRIVATE ${out})
endfunction()

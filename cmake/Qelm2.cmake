# qelm2_folder_library(<target> [DIRS <subfolders...>] [EXCLUDE <files...>] DEPS <targets...>)
# One library per folder, made of the folder's sources (less those EXCLUDE
# names, which a library above it compiles). A folder that has no
# sources yet is an interface target, so that later folders can already name it.
function(qelm2_folder_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;DIRS;EXCLUDE" ${ARGN})
  set(_srcs)
  foreach(d . ${ARG_DIRS})
    # Plain paths (no "/./"), so that a folder can take a file back out by name.
    set(_dir ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT d STREQUAL ".")
      set(_dir ${_dir}/${d})
    endif()
    file(GLOB _found CONFIGURE_DEPENDS ${_dir}/*.cpp ${_dir}/*.c ${_dir}/*.h)
    list(APPEND _srcs ${_found})
  endforeach()
  foreach(x IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  set(_has_code FALSE)
  foreach(s IN LISTS _srcs)
    if(s MATCHES "\\.(c|cpp)$")
      set(_has_code TRUE)
    endif()
  endforeach()
  if(_has_code)
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    qelm2_unity(${target} ${QELM2_UNITY_LIB_BATCH})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qelm2_write_layers(<file>): every library of the program's folders, its
# sources and the libraries it links, for the layering check (tests/
# layering_check.py): a file may include only headers of its own library or of
# one its library links. Called once, after every folder was added.
function(qelm2_write_layers out)
  set(_lines)
  set(_dirs ${PROJECT_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subs})
    if(_dir MATCHES "^${PROJECT_SOURCE_DIR}/(tests|bench)(/|$)")
      continue()
    endif()
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS _targets)
      get_target_property(_type ${t} TYPE)
      if(NOT _type MATCHES "LIBRARY$" OR _type STREQUAL "MODULE_LIBRARY")
        continue()
      endif()
      set(_srcs)
      get_target_property(_raw ${t} SOURCES)
      foreach(s IN LISTS _raw)
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${_dir} OUTPUT_VARIABLE s)
        list(APPEND _srcs ${s})
      endforeach()
      set(_deps)
      if(NOT _type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(_deps ${t} LINK_LIBRARIES)
      endif()
      get_target_property(_ideps ${t} INTERFACE_LINK_LIBRARIES)
      list(APPEND _deps ${_ideps})
      list(FILTER _deps INCLUDE REGEX "qelm2_")
      string(JOIN "," _s ${_srcs})
      string(JOIN "," _d ${_deps})
      list(APPEND _lines "${t}|${_dir}|${_s}|${_d}")
    endforeach()
  endwhile()
  string(JOIN "\n" _text ${_lines})
  file(WRITE ${out} "${_text}\n")
endfunction()

# qelm2_unity(<target> <batch>): with QELM2_UNITY, <target> is compiled in
# batches of <batch> files, each batch one compiler run: the Qt, GoogleTest and
# standard headers, and the inline functions and template instances they bring
# (most of a file's compile time), are compiled once per batch instead of once
# per file. Every library (qelm2_folder_library) and test program is built so.
# Names at file scope (anonymous namespaces, statics, enumerators, `using`,
# macros) must then differ between the files of a target, and a file must not
# take a whole namespace whose names its neighbours use; a file that cannot
# share a batch is marked SKIP_UNITY_BUILD_INCLUSION.
function(qelm2_unity target batch)
  if(QELM2_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # GCC warns of a class deriving from one in an anonymous namespace unless
    # both are in the main file; a batch includes every file, so each is
    # "included" and the warning would fire on ordinary test fixtures.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

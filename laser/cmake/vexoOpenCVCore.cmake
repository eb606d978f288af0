# vexoLaserControl::opencv_core: OpenCV's core module, which the library's
# interface needs (cv::Mat). Used by the build and by the installed CMake
# package alike.
#
# Debian's libopencv-core-dev ships the header and the library but neither a
# CMake package nor a .pc file (those come with the whole of libopencv-dev),
# so the two are looked up directly. VEXO_OPENCV_CORE_HINTS may name the
# directories a build found them in.
if(NOT TARGET vexoLaserControl::opencv_core)
  find_path(VEXO_OPENCV_CORE_INCLUDE_DIR opencv2/core.hpp
    HINTS ${VEXO_OPENCV_CORE_HINTS} PATH_SUFFIXES opencv4)
  find_library(VEXO_OPENCV_CORE_LIBRARY opencv_core HINTS ${VEXO_OPENCV_CORE_HINTS})
  if(VEXO_OPENCV_CORE_INCLUDE_DIR AND VEXO_OPENCV_CORE_LIBRARY)
    add_library(vexoLaserControl::opencv_core INTERFACE IMPORTED)
    target_include_directories(vexoLaserControl::opencv_core INTERFACE ${VEXO_OPENCV_CORE_INCLUDE_DIR})
    target_link_libraries(vexoLaserControl::opencv_core INTERFACE ${VEXO_OPENCV_CORE_LIBRARY})
  endif()
endif()

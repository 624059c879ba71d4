find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)

# Asio and Beast are compiled once, in boost_asio_impl, instead of in every
# translation unit that includes them.
add_library(boost_asio_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp)
target_compile_definitions(boost_asio_impl PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(boost_asio_impl PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

if(SIGNALING_TESTS OR SIGNALING_BENCH)
  find_package(GTest REQUIRED)
endif()
if(SIGNALING_BENCH)
  find_package(benchmark REQUIRED)
endif()

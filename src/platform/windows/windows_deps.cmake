# What only the Windows build has: SQLite and libpq as the Windows stage builds
# them (static, in TESSARO_WIN_DEPS), as the targets the libraries link.
find_package(Threads REQUIRED)

find_path(TESSARO_SQLITE_INCLUDE sqlite3.h REQUIRED)
find_library(TESSARO_SQLITE_LIB sqlite3 REQUIRED)
add_library(tessaro_sqlite3 INTERFACE)
target_include_directories(tessaro_sqlite3 INTERFACE ${TESSARO_SQLITE_INCLUDE})
target_link_libraries(tessaro_sqlite3 INTERFACE ${TESSARO_SQLITE_LIB})

find_path(TESSARO_PQ_INCLUDE libpq-fe.h REQUIRED)
find_library(TESSARO_PQ_LIB pq REQUIRED)
find_library(TESSARO_PGCOMMON_LIB pgcommon_shlib REQUIRED)
find_library(TESSARO_PGPORT_LIB pgport_shlib REQUIRED)
add_library(tessaro_pq INTERFACE)
target_include_directories(tessaro_pq INTERFACE ${TESSARO_PQ_INCLUDE})
target_link_libraries(tessaro_pq INTERFACE ${TESSARO_PQ_LIB} ${TESSARO_PGCOMMON_LIB} ${TESSARO_PGPORT_LIB}
  ws2_32 secur32 Threads::Threads)

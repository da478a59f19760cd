# cmake -DOUT=<folder> -P update_settings_test.cmake: the documented variables, once set,
# are what the generated header (and with it the page's configuration) holds.
include("${CMAKE_CURRENT_LIST_DIR}/../update_settings.cmake")

include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/expect-in-file.cmake")

set(LORQ_UPDATE_ENDPOINT "https://updates.example.test/latest.json")
set(LORQ_UPDATE_PUBLIC_KEY "c2V0LWtleQ==")
lorq_write_update_settings("${OUT}/set.hpp")
expect("${OUT}/set.hpp" "kUpdateEndpoint = \"https://updates.example.test/latest.json\"")
expect("${OUT}/set.hpp" "kUpdatePublicKey = \"c2V0LWtleQ==\"")
expect("${OUT}/set.hpp" "kUpdatePlaceholders = false")

set(LORQ_UPDATE_ENDPOINT "${lorq_update_endpoint_default}")
set(LORQ_UPDATE_PUBLIC_KEY "")
lorq_write_update_settings("${OUT}/default.hpp")
expect("${OUT}/default.hpp" "kUpdatePublicKey = \"\"")
expect("${OUT}/default.hpp" "kUpdatePlaceholders = true")

# The service settings a build for people carries in its page, checked at configure time so a
# malformed value stops the build instead of reaching users.
#   OSTRAND_API_HOSTS          the built-in API base URLs, comma-separated, in the order tried
#   OSTRAND_DOWNLOAD_PAGE_URL  the page the update dialogs open

set(OSTRAND_API_HOSTS "" CACHE STRING
    "Built-in API base URLs of the page, comma-separated, in order (https://...)")
set(OSTRAND_DOWNLOAD_PAGE_URL "https://example.com/#download" CACHE STRING
    "The service's download page, opened by the update dialogs (https://...)")

# Scheme, host and an optional path; nothing a base URL cannot carry (query, fragment, blanks).
set(ostrand_https_base "^https://[A-Za-z0-9.-]+(:[0-9]+)?(/[^?#, \t]*)?$")

if(OSTRAND_API_HOSTS STREQUAL "")
  message(FATAL_ERROR "OSTRAND_API_HOSTS is not set: a build without the demo needs the page's "
                      "built-in API hosts, for example "
                      "-DOSTRAND_API_HOSTS=https://a.example,https://b.example,https://c.example")
endif()
if(OSTRAND_API_HOSTS MATCHES ";")
  message(FATAL_ERROR "OSTRAND_API_HOSTS: separate the URLs with commas, not semicolons")
endif()
string(REPLACE "," ";" ostrand_hosts "${OSTRAND_API_HOSTS}")
foreach(host IN LISTS ostrand_hosts)
  if(NOT host MATCHES "${ostrand_https_base}")
    message(FATAL_ERROR "OSTRAND_API_HOSTS: \"${host}\" is not an HTTPS base URL "
                        "(https://host[:port][/path]); the list is comma-separated without blanks "
                        "or empty entries")
  endif()
endforeach()

if(NOT OSTRAND_DOWNLOAD_PAGE_URL MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?([/?#][^ \t]*)?$")
  message(FATAL_ERROR "OSTRAND_DOWNLOAD_PAGE_URL: \"${OSTRAND_DOWNLOAD_PAGE_URL}\" is not an "
                      "HTTPS address (https://host/...)")
endif()

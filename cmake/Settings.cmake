# Build settings of the packages, one section each. Every variable reaches the code through
# cmake/build_settings.h.in (namespace calvimere::build). Never log any of them.

# --- core: server list keys and remote-settings defaults ---
# Verification key of the server list: base64 of a P-256 SubjectPublicKeyInfo (DER). Decryption key: base64 of 32 bytes.
set(CALVIMERE_SERVER_LIST_PUBLIC_KEY "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEX3mpgB1ZsRdb1LbXQuoodbsXpo2/xVDudhOHtL/6zw5Elvmj4E4SVYJb1z0QR61JK+fjV6DjtkJSHzvVw92SiQ=="
    CACHE STRING "Server-list signature key (base64 DER SubjectPublicKeyInfo, P-256)")
set(CALVIMERE_SERVER_LIST_KEY "r7LwQ2xNe5TzHd8KpV3mYa6JcB0sUf1GiO4hXk9EyRg=" CACHE STRING "Server-list AES-256 key (base64)")
# Remote-settings defaults; privacy, devices and buy pages are the website followed by /privacy, /devices and /buy.
set(CALVIMERE_DEFAULT_WEBSITE "https://www.calvimerevpn.com" CACHE STRING "Default website address (no trailing /)")
set(CALVIMERE_DEFAULT_SUPPORT_EMAIL "support@calvimerevpn.com" CACHE STRING "Default support mailbox")
set(CALVIMERE_DEFAULT_DNS_REMOTE "8.8.8.8" CACHE STRING "Default DNS server reached through the tunnel")
set(CALVIMERE_DEFAULT_DNS_LOCAL "223.5.5.5" CACHE STRING "Default DNS server reached directly")
set(CALVIMERE_DEFAULT_TEST_URL "https://check.calvimerevpn.com/generate_204" CACHE STRING "Default latency-test address")
set(CALVIMERE_DEFAULT_VPNGATE_API "https://vpngate.calvimerevpn.com/api/iphone/" CACHE STRING "Default VPN Gate table address")
set(CALVIMERE_DEFAULT_RULESET_GEOSITE_GFW "https://rules.calvimerevpn.com/geosite-gfw.srs" CACHE STRING "Default geosite-gfw address")
set(CALVIMERE_DEFAULT_RULESET_GEOIP_TELEGRAM "https://rules.calvimerevpn.com/geoip-telegram.srs" CACHE STRING "Default geoip-telegram address")
set(CALVIMERE_DEFAULT_RULESET_GEOIP_GOOGLE "https://rules.calvimerevpn.com/geoip-google.srs" CACHE STRING "Default geoip-google address")
set(CALVIMERE_DEFAULT_RULESET_GEOSITE_GEOLOCATION_CN "https://rules.calvimerevpn.com/geosite-geolocation-cn.srs"
    CACHE STRING "Default geosite-geolocation-cn address")
set(CALVIMERE_DEFAULT_RULESET_GEOIP_CN "https://rules.calvimerevpn.com/geoip-cn.srs" CACHE STRING "Default geoip-cn address")

# --- core: routing lists and program lists ---
# Lists are ';'-separated; each becomes a constexpr std::array of texts in the generated header.
set(CALVIMERE_VPN_DOMAINS
    "linkedin.com;licdn.com;lnkd.in;outlook.com;live.com;zoom.us;zoom.com;teams.microsoft.com;teams.cdn.office.net"
    CACHE STRING "Built-in domain suffixes sent through the VPN when the server list carries none")
set(CALVIMERE_VPN_IPS "52.112.0.0/14;52.122.0.0/15"
    CACHE STRING "Built-in address ranges sent through the VPN when the server list carries none")
set(CALVIMERE_DIRECT_DOMAINS "nicovideo.jp"
    CACHE STRING "Built-in domain suffixes sent direct when the server list carries none")
set(CALVIMERE_CHINA_APPS
    "WeChat.exe;Weixin.exe;WeChatAppEx.exe;QQ.exe;TIM.exe;WXWork.exe;DingTalk.exe;Feishu.exe;wemeetapp.exe;\
cloudmusic.exe;QQMusic.exe;KuGou.exe;Douyin.exe;QyClient.exe;YoukuDesktop.exe;BaiduNetdisk.exe;Thunder.exe;Quark.exe;\
QQBrowser.exe;360se.exe;360chrome.exe;SogouExplorer.exe;wps.exe;et.exe;wpp.exe;WeChat;QQ;DingTalk;Feishu;WeCom;\
NeteaseMusic;QQMusic"
    CACHE STRING "Program names sent direct unless the user says otherwise")
set(CALVIMERE_GAME_APPS
    "steam.exe;steamwebhelper.exe;cs2.exe;dota2.exe;TslGame.exe;r5apex.exe;GTA5.exe;EpicGamesLauncher.exe;\
FortniteClient-Win64-Shipping.exe;RiotClientServices.exe;LeagueClient.exe;League of Legends.exe;\
VALORANT-Win64-Shipping.exe;Battle.net.exe;Overwatch.exe;EADesktop.exe;RobloxPlayerBeta.exe;Minecraft.Windows.exe;\
GenshinImpact.exe;StarRail.exe"
    CACHE STRING "Program names sent through the VPN unless the user says otherwise")
# Turns a list into a C++ initializer: std::array<std::string_view, N>{"a", "b", }.
function(calvimere_cxx_text_array out)
  set(items "")
  set(n 0)
  foreach(item IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" item "${item}")
    string(REPLACE "\"" "\\\"" item "${item}")
    string(APPEND items "\"${item}\", ")
    math(EXPR n "${n} + 1")
  endforeach()
  set(${out} "std::array<std::string_view, ${n}>{${items}}" PARENT_SCOPE)
endfunction()
calvimere_cxx_text_array(CALVIMERE_VPN_DOMAINS_CXX ${CALVIMERE_VPN_DOMAINS})
calvimere_cxx_text_array(CALVIMERE_VPN_IPS_CXX ${CALVIMERE_VPN_IPS})
calvimere_cxx_text_array(CALVIMERE_DIRECT_DOMAINS_CXX ${CALVIMERE_DIRECT_DOMAINS})
calvimere_cxx_text_array(CALVIMERE_CHINA_APPS_CXX ${CALVIMERE_CHINA_APPS})
calvimere_cxx_text_array(CALVIMERE_GAME_APPS_CXX ${CALVIMERE_GAME_APPS})

# --- core: built-in links, mirrors, web API ---
# The built-in server the two built-in share links name (placeholders: a documentation address and example names).
set(CALVIMERE_BUILTIN_SERVER_ADDRESS "192.0.2.10" CACHE STRING "IPv4 address of the built-in server")
set(CALVIMERE_BUILTIN_SERVER_NAME "www.example.com" CACHE STRING "TLS server name of the built-in links")
set(CALVIMERE_BUILTIN_REALITY_PUBLIC_KEY "vZ5fVOMSQxsPcseyeoUTn8Egk3fq5Q2RMi148L15Oow"
    CACHE STRING "REALITY public key of the built-in server (43 base64url characters)")
set(CALVIMERE_BUILTIN_REALITY_SHORT_ID "34b36454cab2e784" CACHE STRING "REALITY short id of the built-in server (16 hex digits)")
set(CALVIMERE_BUILTIN_HYSTERIA2_PIN "39QUoJdjlaOGbTs4lLiJs6hPHE0RKxeSq0Vzj1bbAr8="
    CACHE STRING "Certificate pin of the built-in Hysteria 2 server (standard base64 of a SHA-256)")
set(CALVIMERE_BUILTIN_MIRRORS
    "https://edge1.cdn.example/calvimere/lists/servers.json;https://edge2.cdn.example/calvimere/lists/servers.json;https://edge3.cdn.example/calvimere/lists/servers.json;https://edge4.cdn.example/calvimere/lists/servers.json;https://raw.code.example/calvimere/lists/main/servers.json"
    CACHE STRING "The five built-in server-list mirror addresses (a ;-separated list)")
set(CALVIMERE_WEB_API_HOST "www.calvimerevpn.com" CACHE STRING "Host of the service's web API")
set(CALVIMERE_WEB_API_TOKEN "e5a7c3f0b6d2e8a4c1f7b3d9e0a6c2f8b4d1e7a3c9f5b0d6"
    CACHE STRING "Bearer token of the web API (48 lower-case hex digits)")
set(CALVIMERE_DOWNLOAD_SITE "https://www.calvimerevpn.com/download" CACHE STRING "The product's download web site")
# Derived: the two links in their fixed shape; both lists as C++ arrays.
string(REPLACE "=" "%3D" _calvimere_pin_escaped "${CALVIMERE_BUILTIN_HYSTERIA2_PIN}")
set(CALVIMERE_BUILTIN_VLESS_LINK "vless://00000000-0000-4000-8000-000000000000@${CALVIMERE_BUILTIN_SERVER_ADDRESS}:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=${CALVIMERE_BUILTIN_SERVER_NAME}&fp=chrome&pbk=${CALVIMERE_BUILTIN_REALITY_PUBLIC_KEY}&sid=${CALVIMERE_BUILTIN_REALITY_SHORT_ID}&type=tcp#Tokyo")
set(CALVIMERE_BUILTIN_HYSTERIA2_LINK "hysteria2://access-code@${CALVIMERE_BUILTIN_SERVER_ADDRESS}:443?sni=${CALVIMERE_BUILTIN_SERVER_NAME}&insecure=1&pk=${_calvimere_pin_escaped}#Tokyo%20UDP")
calvimere_cxx_text_array(CALVIMERE_BUILTIN_LINKS_CXX "${CALVIMERE_BUILTIN_VLESS_LINK}" "${CALVIMERE_BUILTIN_HYSTERIA2_LINK}")
calvimere_cxx_text_array(CALVIMERE_BUILTIN_MIRRORS_CXX ${CALVIMERE_BUILTIN_MIRRORS})

# --- core: VPN Gate catalog ---
# The sign-in the relay service publishes for all users of its OpenVPN servers (the same for user name and password).
set(CALVIMERE_VPNGATE_USERNAME "vpn" CACHE STRING "User name of the VPN Gate relay servers")
set(CALVIMERE_VPNGATE_PASSWORD "vpn" CACHE STRING "Password of the VPN Gate relay servers")

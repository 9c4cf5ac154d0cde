// The service's host names and the endpoint URLs built from them. The hosts default to the real
// service and are never changed, not even by tests: NetSettings redirects where connections go.
#pragma once

#include <array>
#include <string_view>

namespace velmora::protocol {

inline constexpr std::string_view WEB_HOST = "user.qzone.qq.com";
inline constexpr std::string_view H5_HOST = "h5.qzone.qq.com";
inline constexpr std::string_view FEEDS_BACKEND = "ic2.qzone.qq.com";
inline constexpr std::string_view MOODS_BACKEND = "taotao.qq.com";
inline constexpr std::string_view LOGIN_HOST = "ssl.ptlogin2.qq.com";
inline constexpr std::string_view LOGIN_UI_HOST = "xui.ptlogin2.qq.com";
inline constexpr std::string_view MOBILE_HOST = "mobile.qzone.qq.com";
inline constexpr std::string_view EMOJI_HOST = "qzonestyle.gtimg.cn";
inline constexpr std::string_view AVATAR_HOST = "q1.qlogo.cn";
inline constexpr std::string_view SERVICE_DOMAIN = "qq.com";
// Domain suffixes of the service's photo hosts: media/parsing's photo rules test URLs against them.
inline constexpr std::array<std::string_view, 2> PHOTO_DOMAINS = {"qpic.cn", "photo.store.qq.com"};

inline constexpr std::string_view UA =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";
// The login page the QR login pretends to come from; its s_url is "https://" WEB_HOST "/",
// percent-encoded.
inline constexpr std::string_view REFERER =
    "https://xui.ptlogin2.qq.com/cgi-bin/xlogin?appid=549000912&daid=5&s_url="
    "https%3A%2F%2Fuser.qzone.qq.com%2F";
// The history feed (paged by "offset" within a time window).
inline constexpr std::string_view FEEDS =
    "https://user.qzone.qq.com/proxy/domain/ic2.qzone.qq.com/cgi-bin/feeds/feeds2_html_pav_all";
// The mood list (paged by "pos" and "num").
inline constexpr std::string_view MOODS =
    "https://user.qzone.qq.com/proxy/domain/taotao.qq.com/cgi-bin/emotion_cgi_msglist_v6";

// The URLs above are written out so that they stay constants; these keep them built from the hosts.
static_assert(REFERER.substr(8, LOGIN_UI_HOST.size()) == LOGIN_UI_HOST);
static_assert(REFERER.ends_with("https%3A%2F%2Fuser.qzone.qq.com%2F") &&
              std::string_view("user.qzone.qq.com") == WEB_HOST);
static_assert(FEEDS.substr(8, WEB_HOST.size()) == WEB_HOST);
static_assert(FEEDS.substr(8 + WEB_HOST.size() + 14, FEEDS_BACKEND.size()) == FEEDS_BACKEND);
static_assert(MOODS.substr(8, WEB_HOST.size()) == WEB_HOST);
static_assert(MOODS.substr(8 + WEB_HOST.size() + 14, MOODS_BACKEND.size()) == MOODS_BACKEND);

}  // namespace velmora::protocol

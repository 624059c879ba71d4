// Continent of every ISO 3166-1 alpha-2 country code.
#include <cstddef>
#include <string_view>
#include <utility>
namespace signaling::geoip::internal {
// Each row pairs an upper-case country code with its continent code. LookupContinents scans from
// the top, compares the first column exactly and stops at the first hit, so a repeated country
// would never reach its second row. The column order matters because some codes occur on both
// sides: AF as a country gives AS, AS gives OC, and NA gives AF. Rows are grouped by continent,
// not sorted by country (AU follows CX), so a binary search would fail. Without extern, a const
// object at namespace scope would be private to this file and geoip.cpp would not link.
extern const std::pair<std::string_view, std::string_view> kContinentTable[] = {
    {"AO", "AF"}, {"BF", "AF"}, {"BI", "AF"}, {"BJ", "AF"}, {"BW", "AF"}, {"CD", "AF"}, {"CF", "AF"},
    {"CG", "AF"}, {"CI", "AF"}, {"CM", "AF"}, {"CV", "AF"}, {"DJ", "AF"}, {"DZ", "AF"}, {"EG", "AF"},
    {"EH", "AF"}, {"ER", "AF"}, {"ET", "AF"}, {"GA", "AF"}, {"GH", "AF"}, {"GM", "AF"}, {"GN", "AF"},
    {"GQ", "AF"}, {"GW", "AF"}, {"KE", "AF"}, {"KM", "AF"}, {"LR", "AF"}, {"LS", "AF"}, {"LY", "AF"},
    {"MA", "AF"}, {"MG", "AF"}, {"ML", "AF"}, {"MR", "AF"}, {"MU", "AF"}, {"MW", "AF"}, {"MZ", "AF"},
    {"NA", "AF"}, {"NE", "AF"}, {"NG", "AF"}, {"RE", "AF"}, {"RW", "AF"}, {"SC", "AF"}, {"SD", "AF"},
    {"SH", "AF"}, {"SL", "AF"}, {"SN", "AF"}, {"SO", "AF"}, {"SS", "AF"}, {"ST", "AF"}, {"SZ", "AF"},
    {"TD", "AF"}, {"TG", "AF"}, {"TN", "AF"}, {"TZ", "AF"}, {"UG", "AF"}, {"YT", "AF"}, {"ZA", "AF"},
    {"ZM", "AF"}, {"ZW", "AF"},
    {"AQ", "AN"}, {"BV", "AN"}, {"GS", "AN"}, {"HM", "AN"}, {"TF", "AN"},
    {"AE", "AS"}, {"AF", "AS"}, {"AM", "AS"}, {"AZ", "AS"}, {"BD", "AS"}, {"BH", "AS"}, {"BN", "AS"},
    {"BT", "AS"}, {"CN", "AS"}, {"GE", "AS"}, {"HK", "AS"}, {"ID", "AS"}, {"IL", "AS"}, {"IN", "AS"},
    {"IO", "AS"}, {"IQ", "AS"}, {"IR", "AS"}, {"JO", "AS"}, {"JP", "AS"}, {"KG", "AS"}, {"KH", "AS"},
    {"KP", "AS"}, {"KR", "AS"}, {"KW", "AS"}, {"KZ", "AS"}, {"LA", "AS"}, {"LB", "AS"}, {"LK", "AS"},
    {"MM", "AS"}, {"MN", "AS"}, {"MO", "AS"}, {"MV", "AS"}, {"MY", "AS"}, {"NP", "AS"}, {"OM", "AS"},
    {"PH", "AS"}, {"PK", "AS"}, {"PS", "AS"}, {"QA", "AS"}, {"SA", "AS"}, {"SG", "AS"}, {"SY", "AS"},
    {"TH", "AS"}, {"TJ", "AS"}, {"TL", "AS"}, {"TM", "AS"}, {"TR", "AS"}, {"TW", "AS"}, {"UZ", "AS"},
    {"VN", "AS"}, {"YE", "AS"},
    {"AD", "EU"}, {"AL", "EU"}, {"AT", "EU"}, {"AX", "EU"}, {"BA", "EU"}, {"BE", "EU"}, {"BG", "EU"},
    {"BY", "EU"}, {"CH", "EU"}, {"CY", "EU"}, {"CZ", "EU"}, {"DE", "EU"}, {"DK", "EU"}, {"EE", "EU"},
    {"ES", "EU"}, {"FI", "EU"}, {"FO", "EU"}, {"FR", "EU"}, {"GB", "EU"}, {"GG", "EU"}, {"GI", "EU"},
    {"GR", "EU"}, {"HR", "EU"}, {"HU", "EU"}, {"IE", "EU"}, {"IM", "EU"}, {"IS", "EU"}, {"IT", "EU"},
    {"JE", "EU"}, {"LI", "EU"}, {"LT", "EU"}, {"LU", "EU"}, {"LV", "EU"}, {"MC", "EU"}, {"MD", "EU"},
    {"ME", "EU"}, {"MK", "EU"}, {"MT", "EU"}, {"NL", "EU"}, {"NO", "EU"}, {"PL", "EU"}, {"PT", "EU"},
    {"RO", "EU"}, {"RS", "EU"}, {"RU", "EU"}, {"SE", "EU"}, {"SI", "EU"}, {"SJ", "EU"}, {"SK", "EU"},
    {"SM", "EU"}, {"UA", "EU"}, {"VA", "EU"},
    {"AG", "NA"}, {"AI", "NA"}, {"AW", "NA"}, {"BB", "NA"}, {"BL", "NA"}, {"BM", "NA"}, {"BQ", "NA"},
    {"BS", "NA"}, {"BZ", "NA"}, {"CA", "NA"}, {"CR", "NA"}, {"CU", "NA"}, {"CW", "NA"}, {"DM", "NA"},
    {"DO", "NA"}, {"GD", "NA"}, {"GL", "NA"}, {"GP", "NA"}, {"GT", "NA"}, {"HN", "NA"}, {"HT", "NA"},
    {"JM", "NA"}, {"KN", "NA"}, {"KY", "NA"}, {"LC", "NA"}, {"MF", "NA"}, {"MQ", "NA"}, {"MS", "NA"},
    {"MX", "NA"}, {"NI", "NA"}, {"PA", "NA"}, {"PM", "NA"}, {"PR", "NA"}, {"SV", "NA"}, {"SX", "NA"},
    {"TC", "NA"}, {"TT", "NA"}, {"US", "NA"}, {"VC", "NA"}, {"VG", "NA"}, {"VI", "NA"},
    {"AS", "OC"}, {"CC", "OC"}, {"CX", "OC"}, {"AU", "OC"}, {"CK", "OC"}, {"FJ", "OC"}, {"FM", "OC"},
    {"GU", "OC"}, {"KI", "OC"}, {"MH", "OC"}, {"MP", "OC"}, {"NC", "OC"}, {"NF", "OC"}, {"NR", "OC"},
    {"NU", "OC"}, {"NZ", "OC"}, {"PF", "OC"}, {"PG", "OC"}, {"PN", "OC"}, {"PW", "OC"}, {"SB", "OC"},
    {"TK", "OC"}, {"TO", "OC"}, {"TV", "OC"}, {"UM", "OC"}, {"VU", "OC"}, {"WF", "OC"}, {"WS", "OC"},
    {"AR", "SA"}, {"BO", "SA"}, {"BR", "SA"}, {"CL", "SA"}, {"CO", "SA"}, {"EC", "SA"}, {"FK", "SA"},
    {"GF", "SA"}, {"GY", "SA"}, {"PE", "SA"}, {"PY", "SA"}, {"SR", "SA"}, {"UY", "SA"}, {"VE", "SA"},
};
// The row count has to be computed here, where the array's bound is known: geoip.cpp declares the
// table with empty brackets, and sizeof does not compile on such a type. Dividing the whole size
// by the size of one row keeps the count right when rows are added or removed; with 32-byte rows,
// three of them would give 96 / 32 = 3. The value is a compile-time constant, so it is set before
// any dynamic initialisation runs. It needs extern for the same linkage reason as the table.
extern const size_t kContinentTableSize = sizeof(kContinentTable) / sizeof(kContinentTable[0]);
}  // namespace signaling::geoip::internal

// The `domain` and `address` configuration keywords: they fill the domain
// list and the system's own address list of the configuration being read.
#include <cstdint>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/handlers.h"
#include "config/config_error.h"
#include "ftn/addr.h"
#include "util/number.h"
#include "util/str.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

void strip_trailing_seps(std::string& s)
{
    while (!s.empty() && is_sep(s.back()))
        s.pop_back();
}

} // namespace

int keyword_domain(config* cfg, int argc, const char* const* argv)
{
    if (argc != 3)
        return config_error("%d argument(s) required", 3);
    ftn_domain d{};
    str_copy_n(d.name, argv[0], sizeof d.name);
    // Checked on the kept name too, so that two long names sharing their
    // first 32 characters cannot both enter the list.
    if (domain_find(argv[0], cfg) || domain_find(d.name, cfg))
        return config_error("%s: duplicate domain", argv[0]);
    d.alias_for = -1;
    if (str_icmp(argv[1], "alias-for")) {
        auto zone = parse_decimal(argv[2], 1, FTN_PART_MAX);
        if (!zone)
            return config_error("%s: invalid zone", argv[2]);
        d.defzone = static_cast<int32_t>(*zone);
        std::string p = argv[1];
        strip_trailing_seps(p);
        size_t cut = p.find_last_of("/\\");
        if (cut == std::string::npos) {
            d.path = ".";
            d.dir = p;
        } else {
            d.dir = p.substr(cut + 1);
            d.path = p.substr(0, cut);
            strip_trailing_seps(d.path);
        }
        if (d.dir.find('.') != std::string::npos)
            return config_error("there should be no extension for the base outbound name");
    } else {
        const ftn_domain* target = domain_find(argv[2], cfg);
        if (!target)
            return config_error("%s: undefined domain", argv[2]);
        // An alias of an alias points at the real domain, so that every
        // alias resolves in one step.
        target = domain_resolve_alias(target, cfg);
        d.alias_for = static_cast<int>(target - cfg->domains.data());
        d.defzone = 0;
    }
    cfg->domains.push_back(std::move(d));
    return 1;
}

int keyword_address(config* cfg, int argc, const char* const* argv)
{
    if (argc < 1)
        return config_error("the syntax is incorrect for '%s'", "address");
    for (int i = 0; i < argc; i++) {
        ftn_addr a;
        if (!addr_parse(argv[i], &a, cfg))
            return config_error("%s: the address cannot be parsed", argv[i]);
        if (a.zone == -1 || a.net == -1 || a.node == -1 || a.point == -1)
            return config_error("%s: must be at least a 4D address", argv[i]);
        if (!a.domain[0]) {
            if (cfg->domains.empty())
                return config_error("at least one domain must be defined first");
            const char* name = domain_for_zone(a.zone, cfg->addr.data(),
                                               static_cast<int>(cfg->addr.size()), cfg);
            // The first address in a zone no domain line names would get no
            // domain at all; it belongs to the first real domain instead.
            if (!*name) {
                for (const ftn_domain& d : cfg->domains)
                    if (d.alias_for < 0) {
                        name = d.name;
                        break;
                    }
            }
            str_copy_n(a.domain, name, sizeof a.domain);
        }
        cfg->addr.push_back(a);
    }
    return 1;
}

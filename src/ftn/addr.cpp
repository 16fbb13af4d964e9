// FidoNet address text form: the two-stage parser, completion against the
// main address, printing, ordering and domain look-ups.
#include "ftn/addr.h"

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ftn/settings.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/mask.h"
#include "util/path.h"
#include "util/str.h"

namespace {

enum tok_kind { TOK_END, TOK_PUNCT, TOK_NUM, TOK_WORD, TOK_NONE };

// The kind says which field counts: punct for TOK_PUNCT, num for TOK_NUM and word for TOK_WORD.
// The others keep their defaults.
struct token {
    tok_kind kind = TOK_NONE;
    char punct = 0;
    int32_t num = 0;
    char word[FTN_DOMAIN_MAX + 1] = {};
};

// The longest form, zone:net/node.point@domain, is nine tokens, and the end mark makes ten.
constexpr int MAX_TOKENS = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Dots and digits belong to a word once it has begun with a letter, so "fidonet.org" is one token
// although a dot elsewhere is punctuation.
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '.' || c == '-' || c == '_'; }

// First stage: at most MAX_TOKENS tokens; 0 on a character that starts no
// token. Slots past the last token stay TOK_NONE, which no rule accepts.
int tokenize(const char* s, token* toks)
{
    for (int n = 0; n < MAX_TOKENS; n++) {
        token& t = toks[n];
        // This test must come before the strchr below, because strchr also finds the terminating
        // zero and would then step past the end of the text.
        if (!*s) {
            t.kind = TOK_END;
            return 1;
        }
        if (strchr(":/.@", *s)) {
            t.kind = TOK_PUNCT;
            t.punct = *s++;
        } else if (is_digit(*s)) {
            // A part beyond the range would be stored cut to 16 bits in
            // every record and flow name: another node's address.
            int32_t v = 0;
            // The range is checked after each digit, so v never exceeds 655359 and cannot
            // overflow, however long the digit string is.
            while (is_digit(*s)) {
                v = v * 10 + (*s++ - '0');
                if (v > FTN_PART_MAX)
                    return 0;
            }
            t.kind = TOK_NUM;
            t.num = static_cast<int32_t>(v);
        } else if (is_letter(*s)) {
            int len = 0;
            // A name longer than FTN_DOMAIN_MAX is not quietly shortened: the rest becomes a
            // further token or an error, and addr_parse then refuses the address.
            while (len < FTN_DOMAIN_MAX && is_word_char(*s))
                t.word[len++] = *s++;
            t.word[len] = 0;
            t.kind = TOK_WORD;
        } else {
            return 0;
        }
    }
    return 1;
}

bool is_punct(const token& t, char c) { return t.kind == TOK_PUNCT && t.punct == c; }

int sign_of(int64_t d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

} // namespace

void addr_clear(ftn_addr* a)
{
    a->domain[0] = 0;
    a->zone = a->net = a->node = a->point = -1;
}

// Walks the tokens once from left to right, looking one token ahead to tell zone, net and node
// apart. The work is done on a local copy, so *out changes only on success.
int addr_parse(const char* text, ftn_addr* out, const ftn_settings* cfg)
{
    token toks[MAX_TOKENS + 1];  // the extra slot is a TOK_NONE sentinel
    if (!text || !tokenize(text, toks))
        return 0;
    ftn_addr a;
    addr_clear(&a);
    int i = 0;
    if (toks[i].kind == TOK_NUM && is_punct(toks[i + 1], ':')) {
        a.zone = toks[i].num;
        i += 2;
    }
    // Just the number is consumed here. The slash is left for the next step, which also accepts a
    // form that starts with one, such as "/5" for a node alone.
    if (toks[i].kind == TOK_NUM && is_punct(toks[i + 1], '/')) {
        a.net = toks[i].num;
        i++;
    }
    if (is_punct(toks[i], '/'))
        i++;
    // The node may be missing only when a point follows: ".7" is a point of a node that
    // addr_complete fills in later.
    if (toks[i].kind == TOK_NUM) {
        a.node = toks[i].num;
        i++;
    } else if (!is_punct(toks[i], '.')) {
        return 0;
    }
    if (is_punct(toks[i], '.')) {
        if (toks[i + 1].kind != TOK_NUM)
            return 0;
        a.point = toks[i + 1].num;
        i += 2;
    }
    if (is_punct(toks[i], '@')) {
        if (toks[i + 1].kind != TOK_WORD)
            return 0;
        const char* word = toks[i + 1].word;
        // An alias is replaced by its real domain's name here, so the same address written with
        // either name compares equal. An unknown word is kept as written.
        const ftn_domain* d = cfg ? domain_find(word, cfg) : nullptr;
        if (d)
            d = domain_resolve_alias(d, cfg);
        str_copy_n(a.domain, d ? d->name : word, sizeof a.domain);
        i += 2;
    }
    if (toks[i].kind != TOK_END)
        return 0;
    if (a.node == -1 && a.point == -1)
        return 0;
    if (a.domain[0] && a.zone == -1)
        return 0;
    // "2:5" ends up here: 2 is the zone, 5 was taken as the node, and the net between them is
    // missing.
    if (a.zone != -1 && a.net == -1)
        return 0;
    if (a.net != -1 && a.node == -1)
        return 0;
    if (a.point == -1)
        a.point = 0;
    *out = a;
    return 1;
}

// With the main address 2:5020/100, "5" becomes 2:5020/5 and ".7" becomes 2:5020/100.7. The zone
// must be settled before the domain, which is looked up by zone.
void addr_complete(ftn_addr* a, const ftn_settings* cfg)
{
    if (cfg->addr.empty()) {
        Log(0, "you should define your address right after domains");
        return;
    }
    const ftn_addr& m = cfg->addr[0];
    if (a->zone == -1) {
        const ftn_domain* d = a->domain[0] ? domain_find(a->domain, cfg) : nullptr;
        if (d)
            a->zone = domain_resolve_alias(d, cfg)->defzone;
        else
            a->zone = m.zone;
    }
    if (a->net == -1)
        a->net = m.net;
    if (a->node == -1)
        a->node = m.node;
    if (!a->domain[0])
        str_copy_n(a->domain,
                   domain_for_zone(a->zone, cfg->addr.data(), static_cast<int>(cfg->addr.size()), cfg),
                   sizeof a->domain);
}

// Parts that are -1 are left out, so incomplete addresses print in their short form. A point of 0
// shows only when force_point is set or there is no node.
char* addr_print(char* buf, const ftn_addr* a, int force_point)
{
    size_t n = 0;
    buf[0] = 0;
    auto put = [&](const char* fmt, auto v) {
        int w = snprintf(buf + n, FTN_ADDR_TEXT - n, fmt, v);
        // snprintf returns the length it wanted, not what it wrote. The clamp keeps n at 95 or
        // less, so the next call still has room for the terminating zero.
        if (w > 0)
            n = std::min<size_t>(n + static_cast<size_t>(w), FTN_ADDR_TEXT - 1);
    };
    if (a->zone != -1)
        put("%i:", a->zone);
    if (a->net != -1)
        put("%i", a->net);
    if (a->node != -1)
        put("/%i", a->node);
    if (a->point != 0 || a->node == -1 || force_point)
        put(".%i", a->point);
    if (a->domain[0])
        put("@%s", a->domain);
    return buf;
}

std::string addr_string(const ftn_addr& a, int force_point)
{
    char buf[FTN_ADDR_TEXT];
    return addr_print(buf, &a, force_point);
}

std::string addr_key(const ftn_addr& a)
{
    std::string k;
    for (const char* p = a.domain; *p; ++p) k += (char)tolower((unsigned char)*p);
    // Four int32 values need at most 11 characters each, which with four separators and the final
    // zero makes 49 bytes.
    char nums[64];
    snprintf(nums, sizeof nums, "@%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
    return k + nums;
}

// Orders by domain without regard to case, then by zone, net, node and point. Two null records are
// equal.
int addr_compare(const ftn_addr* a, const ftn_addr* b)
{
    if (!a || !b)
        return (a ? 1 : 0) - (b ? 1 : 0);
    int d = str_icmp(a->domain, b->domain);
    if (d)
        return sign_of(d);
    // Signs only: a plain difference of two int32 values can overflow.
    if (a->zone != b->zone)
        return sign_of(int64_t{a->zone} - b->zone);
    if (a->net != b->net)
        return sign_of(int64_t{a->net} - b->net);
    if (a->node != b->node)
        return sign_of(int64_t{a->node} - b->node);
    return sign_of(int64_t{a->point} - b->point);
}

// The result points into cfg->domains, so it is valid only until that vector grows or is replaced.
const ftn_domain* domain_find(const char* name, const ftn_settings* cfg)
{
    for (const ftn_domain& d : cfg->domains)
        if (!str_icmp(d.name, name))
            return &d;
    return nullptr;
}

// Follows a single step, so the stored index has to name the real domain and not another alias.
const ftn_domain* domain_resolve_alias(const ftn_domain* d, const ftn_settings* cfg)
{
    // Aliases are stored pointing at a real domain, but never trust an
    // index blindly: a bad one yields the alias itself.
    if (d && d->alias_for >= 0 && static_cast<size_t>(d->alias_for) < cfg->domains.size())
        return &cfg->domains[d->alias_for];
    return d;
}

// The returned text belongs to cfg or to list and must not outlive them. Aliases are skipped
// because they have no zone of their own.
const char* domain_for_zone(int zone, const ftn_addr* list, int count, const ftn_settings* cfg)
{
    for (const ftn_domain& d : cfg->domains)
        if (d.alias_for < 0 && d.defzone == zone)
            return d.name;
    for (int i = 0; i < count; i++)
        if (list[i].zone == zone)
            return list[i].domain;
    return count > 0 ? list[0].domain : "";
}

// In the aso layout the four numbers are joined by dots: 2:5020/100 ends in 2.5020.100.0.
// Otherwise net and node are in hex, giving 139c0064, and point 7 of that node adds .pnt/00000007.
char* addr_outbound_base(char* buf, const ftn_addr* a, const ftn_settings* cfg)
{
    buf[0] = 0;
    const ftn_domain* d = domain_find(a->domain, cfg);
    if (!d)
        return buf;
    d = domain_resolve_alias(d, cfg);
    char tmp[1024];
    auto u = [](int32_t v) { return static_cast<unsigned>(v); };
    if (cfg->aso) {
        snprintf(tmp, sizeof tmp, "%s%c%s%c%u.%u.%u.%u", d->path.c_str(), PATH_SEP,
                 d->dir.c_str(), PATH_SEP, u(a->zone), u(a->net), u(a->node), u(a->point));
    } else {
        std::string s = d->path + PATH_SEP + d->dir;
        char part[64];
        // The default zone uses the plain directory name; another zone gets a hex suffix of at
        // least three digits, such as ".003" for zone 3.
        if (a->zone != d->defzone) {
            snprintf(part, sizeof part, ".%03x", u(a->zone));
            s += part;
        }
        snprintf(part, sizeof part, "%c%04x%04x", PATH_SEP, u(a->net), u(a->node));
        s += part;
        if (a->point != 0) {
            snprintf(part, sizeof part, ".pnt%c%08x", PATH_SEP, u(a->point));
            s += part;
        }
        str_copy_n(tmp, s.c_str(), sizeof tmp);
    }
    // A base that does not fit names no outbound: buf stays empty.
    path_join(buf, PATH_BUF, {tmp});
    return buf;
}

// Labels run from the most specific to the zone: 2:5020/100 gives f100.n5020.z2. before the root
// domain, and a nonzero point puts its own label in front.
char* addr_dns_name(char* buf, const ftn_addr* a, const ftn_settings* cfg)
{
    char tmp[FTN_DNS_MAX * 2 + 64];
    if (a->point != 0)
        snprintf(tmp, sizeof tmp, "p%i.f%i.n%i.z%i.", a->point, a->node, a->net, a->zone);
    else
        snprintf(tmp, sizeof tmp, "f%i.n%i.z%i.", a->node, a->net, a->zone);
    str_cat_n(tmp, cfg->root_domain, sizeof tmp);
    str_copy_n(buf, tmp, FTN_DNS_MAX + 1);
    return buf;
}

// Zero means found, as with a comparison function, so the result must not be read as a truth
// value.
int addr_in_list(const char* mask, const ftn_addr* list, int count)
{
    char text[FTN_ADDR_TEXT];
    for (int i = 0; i < count; i++)
        if (mask_match(mask, addr_print(text, &list[i], 1), true))
            return 0;
    return -1;
}

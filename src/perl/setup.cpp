// The configuration snapshot the script sees: %config, %domain, @addr,
// @ftrans, @overwrite, @skip, %share and %node, published into the
// thread's interpreter (the main one at start, each clone from the
// configuration its session holds). Every value is read-only.
#include "perl/setup.h"

#include <cstdio>

#include "config/config.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "log/log.h"
#include "perl/engine.h"

namespace {

// An empty setting becomes a null pointer, which the script sees as undefined. The pointer belongs
// to the string passed in, so it is valid only while that string lives unchanged.
const char* or_undef(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// The hash is emptied first, so publishing again into the same interpreter leaves no keys of an
// earlier configuration behind.
void publish_config(const config* c)
{
    engine_hash_clear("config");
    struct text_item {
        const char* key;
        const char* value;
    };
    const text_item texts[] = {
        {"log", c->log},
        {"sysname", c->sysname},
        {"sysop", c->sysop},
        {"location", c->location},
        {"nodeinfo", c->nodeinfo},
        {"bindaddr", c->bindaddr},
        {"inbound", c->inbound},
        {"inbound_nonsecure", c->inbound_nonsecure},
        {"temp_inbound", c->temp_inbound},
        {"filebox", c->filebox},
        {"brakebox", c->brakebox},
        {"root_domain", c->root_domain},
    };
    for (const text_item& t : texts) engine_hash_store_str("config", t.key, t.value, 1);
    struct int_item {
        const char* key;
        int64_t value;
    };
    const int_item ints[] = {
        {"loglevel", c->loglevel},
        {"conlog", c->conlog},
        {"tzoff", c->tzoff},
        {"iport", c->iport},
        {"oport", c->oport},
        {"maxservers", c->maxservers},
        {"maxclients", c->maxclients},
        {"oblksize", c->oblksize},
        {"inboundcase", c->inboundcase},
        {"minfree", c->minfree},
        {"minfree_nonsecure", c->minfree_nonsecure},
        {"hold", c->hold},
        {"hold_skipped", c->hold_skipped},
        {"backresolv", c->backresolv},
        {"send_if_pwd", c->send_if_pwd},
    };
    for (const int_item& i : ints) engine_hash_store_int("config", i.key, i.value, 1);
    // This key exists only when the setting is nonzero, unlike the integers above, which are
    // stored even when they are 0.
    if (c->check_pkthdr) engine_hash_store_int("config", "check_pkthdr", c->check_pkthdr, 1);
    engine_hash_store_str("config", "pkthdr_badext", or_undef(c->pkthdr_badext), 1);
    Log(9, "perl_setup(): %%config done");
}

void publish_domains(const config* c)
{
    engine_hash_clear("domain");
    for (const ftn_domain& d : c->domains) {
        // An alias keeps its own name as the key but shows the path, directory and default zone of
        // the domain it stands for, so the script need not follow aliases itself.
        const ftn_domain* real = domain_resolve_alias(&d, c);
        engine_obj h = engine_new_hash();
        engine_obj_store_str(h, "path", or_undef(real->path), 1);
        engine_obj_store_str(h, "dir", or_undef(real->dir), 1);
        // A default zone of 0 means that none is set, and the key is then left out.
        if (real->defzone) engine_obj_store_int(h, "defzone", real->defzone, 1);
        engine_hash_store_ref("domain", d.name, h, 1);
    }
    Log(9, "perl_setup(): %%domain done");
}

// The arrays keep the configuration's order, which matters to a script that walks the rules or
// takes the first address. Each list is cleared before it is filled, as this runs again for every
// clone.
void publish_lists(const config* c)
{
    char text[FTN_ADDR_TEXT];
    engine_array_clear("addr");
    for (const ftn_addr& a : c->addr) engine_array_push_str("addr", addr_print(text, &a, 0), 1);
    Log(9, "perl_setup(): @addr done");

    engine_array_clear("ftrans");
    for (const ftrans_rule& r : c->ftrans) {
        engine_obj h = engine_new_hash();
        engine_obj_store_str(h, "from", r.from.c_str(), 1);
        engine_obj_store_str(h, "to", r.to.c_str(), 1);
        engine_array_push_ref("ftrans", h, 1);
    }
    Log(9, "perl_setup(): @ftrans done");

    engine_array_clear("overwrite");
    for (const std::string& m : c->overwrite) engine_array_push_str("overwrite", m.c_str(), 1);
    Log(9, "perl_setup(): @overwrite done");

    engine_array_clear("skip");
    for (const skip_rule& r : c->skip) {
        engine_obj h = engine_new_hash();
        engine_obj_store_str(h, "mask", r.mask.c_str(), 1);
        engine_obj_store_int(h, "type", r.atype, 1);
        engine_obj_store_int(h, "size", r.size, 1);
        engine_obj_store_int(h, "destr", r.destr, 1);
        engine_array_push_ref("skip", h, 1);
    }
    Log(9, "perl_setup(): @skip done");

    engine_hash_clear("share");
    for (const share_group& g : c->share) {
        // Each group becomes one entry: the shared address as the key and an array of its members
        // as the value. The text buffer serves the members first and is then overwritten with the
        // key.
        engine_obj members = engine_new_array();
        for (const ftn_addr& m : g.members) engine_obj_push_str(members, addr_print(text, &m, 0), 1);
        engine_hash_store_ref("share", addr_print(text, &g.shared, 0), members, 1);
    }
    Log(9, "perl_setup(): %%share done");
}

// Called by node_foreach for the nodes of the configuration, adding one hash to %node under the
// node's printed address. It only adds, so %node has to be emptied before the walk.
int publish_node(ftn_node* n, void*)
{
    char text[FTN_ADDR_TEXT];
    engine_obj h = engine_new_hash();
    engine_obj_store_str(h, "hosts", or_undef(n->hosts), 1);
    engine_obj_store_str(h, "pwd", n->pwd, 1);
    engine_obj_store_str(h, "ibox", or_undef(n->ibox), 1);
    engine_obj_store_str(h, "obox", or_undef(n->obox), 1);
    // The flavour is a single character and needs a terminator to be stored as a text; a flavour
    // of 0 gives an empty text.
    char flvr[2] = {n->obox_flvr, 0};
    engine_obj_store_str(h, "obox_flvr", flvr, 1);
    struct option {
        const char* key;
        int value;
    };
    const option options[] = {{"NR", n->NR}, {"ND", n->ND}, {"MD", n->MD}, {"HC", n->HC}, {"IP", n->IP}};
    for (const option& o : options)
        if (o.value) engine_obj_store_int(h, o.key, o.value, 1);
    engine_hash_store_ref("node", addr_print(text, &n->addr, 0), h, 1);
    return 0;
}

} // namespace

// Writes into whichever interpreter is current, so the caller must have entered the engine first,
// as perl_init and perl_setup do. It can be run again at any time, because each part clears its
// variables before filling them.
void setup_snapshot(config* cfg)
{
    Log(7, "perl_setup(): perl context %p", engine_current());
    publish_config(cfg);
    publish_domains(cfg);
    publish_lists(cfg);
    engine_hash_clear("node");
    node_foreach(cfg, publish_node, nullptr);
    Log(9, "perl_setup(): %%node done");
}

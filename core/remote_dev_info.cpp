/*
 * Turns the child elements of a root into pane records and a record back into an element. Reading
 * takes the children in order whatever their names, skips those without a numeric ParentPort and
 * replaces bad optional values with defaults. Writing leaves out the optional numbers that are
 * unknown, so that reading gives the same defaults again. Neither direction opens or saves a file.
 */
#include "core/remote_dev_info.h"

#include "core/config_store.h"

#include <tinyxml.h>

namespace qelm::cfg {

namespace {

// The cut counts bytes, not characters.
std::string RemoteText(const TiXmlElement* e, const char* name)
{
    const char* v = e->Attribute(name);
    return v ? std::string(v).substr(0, kRemoteTextMax) : std::string("0");
}

// An attribute in [low, high], else fallback.
int RemoteNumber(const TiXmlElement* e, const char* name, int low, int high, int fallback)
{
    int v = 0;
    if (e->QueryIntAttribute(name, &v) != TIXML_SUCCESS || v < low || v > high)
        return fallback;
    return v;
}

} // namespace

std::vector<RemoteDevPane> ReadRemoteDevPanes(const TiXmlElement* root)
{
    std::vector<RemoteDevPane> panes;
    for (const TiXmlElement* e = root ? root->FirstChildElement() : nullptr; e; e = e->NextSiblingElement()) {
        // The limit counts records taken, so skipped elements do not use it up.
        if (panes.size() >= kMaxRecords)
            break;
        int port = 0;
        if (e->QueryIntAttribute("ParentPort", &port) != TIXML_SUCCESS)
            continue;
        RemoteDevPane p;
        p.parentIp = RemoteText(e, "ParentIp");
        p.parentPort = port;
        p.myIp = RemoteText(e, "MyIp");
        p.mac = RemoteText(e, "Mac");
        p.devName = RemoteText(e, "DevName");
        p.monitor = RemoteNumber(e, "Monitor", 0, kRemoteMonitorsMax, 0);
        // The highest pane is 63, so a stored 64 reads as -1.
        p.pane = RemoteNumber(e, "Pane", 0, kRemotePanesMax - 1, -1);
        p.stream = RemoteNumber(e, "Stream", 0, 1, -1);
        p.channel = RemoteNumber(e, "Channel", 0, 1 << 20, -1);
        panes.push_back(std::move(p));
    }
    return panes;
}

void AppendRemoteDevPane(TiXmlElement* root, const RemoteDevPane& p)
{
    auto* e = new TiXmlElement("RemodeDev");
    e->SetAttribute("ParentIp", ToFileText(p.parentIp));
    e->SetAttribute("ParentPort", p.parentPort);
    e->SetAttribute("MyIp", ToFileText(p.myIp));
    e->SetAttribute("Mac", ToFileText(p.mac));
    e->SetAttribute("DevName", ToFileText(p.devName));
    // Written only when known: a channel shown without a pane reads back as before.
    if (p.pane >= 0) {
        // Monitor goes only with a pane; a record with monitor 2 and pane -1 reads back with
        // monitor 0.
        e->SetAttribute("Monitor", p.monitor);
        e->SetAttribute("Pane", p.pane);
    }
    if (p.stream >= 0)
        e->SetAttribute("Stream", p.stream);
    if (p.channel >= 0)
        e->SetAttribute("Channel", p.channel);
    // The document tree owns the element from here on and deletes it.
    root->LinkEndChild(e);
}

} // namespace qelm::cfg

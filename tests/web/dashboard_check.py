#!/usr/bin/python3
# The Grafana dashboard and the Prometheus rules of packaging/: the dashboard's structure as
# Grafana imports it (a datasource variable, a site variable, every panel and query on them), and
# every metric a query names exported by the service as it runs now (a monthly allowance, so the
# allowance families are there too), so that a renamed metric shows here.
# Usage: dashboard_check.py TARNWICK_BINARY PACKAGING_DIR
import json
import os
import re
import sys
import tempfile
import unittest

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webtest  # noqa: E402

BINARY = sys.argv[1] if len(sys.argv) > 1 else "build/bin/tarnwick"
PACKAGING = sys.argv[2] if len(sys.argv) > 2 else "packaging"
DASHBOARD = os.path.join(PACKAGING, "grafana", "tarnwick-dashboard.json")
RULES = os.path.join(PACKAGING, "prometheus", "tarnwick-rules.yml")

# Words of PromQL that are not metric names.
PROMQL_WORDS = {
    "rate", "irate", "increase", "delta", "idelta", "sum", "avg", "min", "max", "count", "topk", "bottomk",
    "by", "without", "on", "ignoring", "group_left", "group_right", "and", "or", "unless", "bool", "offset",
    "time", "vector", "scalar", "abs", "clamp_min", "clamp_max", "round", "label_values", "label_replace",
    "max_over_time", "min_over_time", "avg_over_time", "last_over_time", "absent", "timestamp", "changes", "resets",
    "humanize", "humanize1024", "humanizeDuration", "inf", "nan",
}


def exported_metrics():
    """The metric families of a running service's /metrics, from its TYPE lines."""
    with tempfile.TemporaryDirectory() as d:
        webtest.write_ini(d, "[System]\nfaprecharge=10000\ntsht=10000000\nfapmaxonp=200000000\nfapmaxoffp=200000000\n"
                             "use192=1\nlastshut=-1\n[Allowance]\nkind=allowance\nallowance=1\nbillingday=1\n")
        capture = os.path.join(d, "site.pcap")
        webtest.write_capture(capture, webtest.steady_download(30, 20000))
        with webtest.Service(BINARY, d, capture) as s:
            status, _, body = webtest.wait_for(lambda: (lambda a: a if a[0] == 200 else None)(webtest.request(s.port, "/metrics")))
    names = set()
    for line in body.decode().splitlines():
        m = re.match(r"# TYPE (\S+) (\S+)", line)
        if not m:
            continue
        name, kind = m.groups()
        names.add(name)
        if kind == "histogram":
            names.update({name + "_bucket", name + "_sum", name + "_count"})
        elif kind == "summary":
            names.update({name + "_sum", name + "_count"})
    return names


def names_in(expr):
    """Metric names (and recorded series) that a PromQL expression reads."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)      # label values
    text = re.sub(r"\{[^}]*\}", "", text)                   # selectors' label matchers
    text = re.sub(r"\[[^\]]*\]", "", text)                  # ranges
    text = re.sub(r"\b(?:on|by|without|ignoring|group_left|group_right)\s*\([^)]*\)", "", text)
    text = re.sub(r"\$\{?\w+\}?", "", text)                 # Grafana's variables
    out = set()
    for m in re.finditer(r"(?<![\w:.])([A-Za-z_:][\w:]*)(?![\w:]*\s*\()", text):
        word = m.group(1)
        if word not in PROMQL_WORDS and not re.fullmatch(r"\d+\w*", word):
            out.add(word)
    return out


def load_rules():
    with open(RULES) as f:
        return yaml.safe_load(f)


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DASHBOARD) as f:
            cls.d = json.load(f)
        cls.exported = exported_metrics()
        cls.recorded = {r["record"] for g in load_rules()["groups"] for r in g["rules"] if "record" in r}

    def missing(self, expr, where):
        out = []
        for name in names_in(expr):
            if ":" in name and name not in self.recorded:
                out.append("%s: %s is not a recording rule's" % (where, name))
            elif ":" not in name and name != "up" and name not in self.exported:
                out.append("%s: %s is not exported by the service" % (where, name))
        return out

    def check_names(self, expr, where):
        self.assertEqual(self.missing(expr, where), [])

    def test_the_service_exports_what_the_check_expects(self):
        # The check is only as good as the list: it must hold the families every service has.
        for name in ("tarnwick_downloaded_bytes_total", "tarnwick_level_ratio", "tarnwick_allowance_used_bytes"):
            self.assertIn(name, self.exported)

    def test_structure_as_grafana_imports_it(self):
        d = self.d
        for key in ("title", "uid", "panels", "templating", "schemaVersion", "time"):
            self.assertIn(key, d)
        self.assertIsInstance(d["schemaVersion"], int)
        self.assertRegex(d["uid"], r"^[A-Za-z0-9_-]{1,40}$")
        variables = {v["name"]: v for v in d["templating"]["list"]}
        self.assertEqual(variables["datasource"]["type"], "datasource")
        self.assertEqual(variables["datasource"]["query"], "prometheus")
        site = variables["site"]
        self.assertEqual(site["type"], "query")
        self.assertIn("instance", site["definition"])
        self.assertTrue(site["multi"] and site["includeAll"])
        for v in variables.values():
            if v["type"] == "query":
                self.assertEqual(v["datasource"]["uid"], "${datasource}")
                self.check_names(v["definition"].replace("label_values(", "").rsplit(",", 1)[0], "variable " + v["name"])

        ids = set()
        for p in d["panels"]:
            where = "panel %r" % p.get("title")
            self.assertNotIn(p["id"], ids, where)
            ids.add(p["id"])
            self.assertTrue(p["title"], where)
            g = p["gridPos"]
            self.assertTrue(0 <= g["x"] and g["w"] > 0 and g["x"] + g["w"] <= 24 and g["h"] > 0, where)
            self.assertEqual(p["datasource"], {"type": "prometheus", "uid": "${datasource}"}, where)
            refs = [t["refId"] for t in p["targets"]]
            self.assertEqual(len(refs), len(set(refs)), where)
            self.assertTrue(p["targets"], where)
            for t in p["targets"]:
                self.assertEqual(t["datasource"]["uid"], "${datasource}", where)
                # Every query follows the chosen sites.
                self.assertIn('instance=~"$site"', t["expr"], where)

    def test_every_query_names_an_exported_metric(self):
        missing = []
        for p in self.d["panels"]:
            for t in p["targets"]:
                missing += self.missing(t["expr"], "panel %r" % p["title"])
        for g in load_rules()["groups"]:
            for r in g["rules"]:
                missing += self.missing(r["expr"], "rule %s" % (r.get("alert") or r.get("record")))
        self.assertEqual(missing, [], "\n".join(missing))

    def test_the_name_finder_reads_promql(self):
        cases = {
            'rate(tarnwick_downloaded_bytes_total{job="$job",instance=~"$site"}[5m])': {"tarnwick_downloaded_bytes_total"},
            "a < 15 * 60 and on (instance, job) b == 0": {"a", "b"},
            'instance:x:rate5m{kind="allowance"} / up': {"instance:x:rate5m", "up"},
            "time() - tarnwick_last_tick_timestamp_seconds > 60": {"tarnwick_last_tick_timestamp_seconds"},
        }
        for expr, want in cases.items():
            self.assertEqual(names_in(expr), want, expr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

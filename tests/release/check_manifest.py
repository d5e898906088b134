"""Checks the package manager's manifest that a release wrote:

    check_manifest.py SCHEMAS OUT VERSION URL INSTALLER

OUT must hold exactly the three files of a multi-file manifest under
manifests/d/Dovremark/KorvaLendo/VERSION/, each valid by its schema in SCHEMAS
(draft 7, formats checked), and they must agree with the release: the version,
the address URL, the SHA-256 of the file INSTALLER, the installer's switches,
exit codes and programs-list entry. Prints every problem; exit code 1 when
there is one."""
import hashlib, json, os, sys

import jsonschema
import yaml

schemas, out, version, url, installer = sys.argv[1:6]
folder = os.path.join(out, "manifests", "d", "Dovremark", "KorvaLendo", version)
kinds = {
    "Dovremark.KorvaLendo.yaml": "version",
    "Dovremark.KorvaLendo.installer.yaml": "installer",
    "Dovremark.KorvaLendo.locale.nl-NL.yaml": "defaultLocale",
}
problems = []
present = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs
                 if os.path.join(d, f).startswith(os.path.join(out, "manifests") + os.sep))
expected = sorted(os.path.relpath(os.path.join(folder, f), out) for f in kinds)
if present != expected:
    problems.append("the manifest's files are %s, not %s" % (present, expected))

manifests = {}
for name, kind in kinds.items():
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        continue
    with open(path, encoding="utf-8") as f:
        document = yaml.safe_load(f)
    manifests[kind] = document
    with open(os.path.join(schemas, "manifest.%s.1.10.0.json" % kind)) as f:
        schema = json.load(f)
    validator = jsonschema.Draft7Validator(schema, format_checker=jsonschema.FormatChecker())
    for error in sorted(validator.iter_errors(document), key=lambda e: list(e.path)):
        problems.append("%s: %s: %s" % (name, "/".join(map(str, error.path)) or "(top)", error.message))
    if document.get("ManifestType") != kind or document.get("ManifestVersion") != "1.10.0":
        problems.append("%s is no %s manifest of version 1.10.0" % (name, kind))
    if document.get("PackageIdentifier") != "Dovremark.KorvaLendo" or document.get("PackageVersion") != version:
        problems.append("%s is not that of Dovremark.KorvaLendo %s" % (name, version))

if len(manifests) == 3:
    if manifests["version"].get("DefaultLocale") != "nl-NL" or manifests["defaultLocale"].get("PackageLocale") != "nl-NL":
        problems.append("the default locale is not nl-NL in both files")
    setup = manifests["installer"]
    with open(installer, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    entries = setup.get("Installers", [])
    if len(entries) != 1:
        problems.append("%d installers, not one" % len(entries))
    for entry in entries:
        if entry.get("InstallerSha256", "").lower() != digest:
            problems.append("InstallerSha256 %s is not the installer's %s" % (entry.get("InstallerSha256"), digest))
        if entry.get("InstallerUrl") != url or entry.get("Architecture") != "x64":
            problems.append("the installer is not the x64 one at %s: %s" % (url, entry))
    wanted = {
        "InstallerType": "exe",
        "Scope": "user",
        "UpgradeBehavior": "install",
        "ProductCode": "KorvaLendo",
        "InstallModes": ["interactive", "silent", "silentWithProgress"],
        "InstallerSwitches": {"Silent": "/quiet", "SilentWithProgress": "/passive", "Log": '/log "<LOGPATH>"'},
        "AppsAndFeaturesEntries": [{"DisplayName": "KorvaLendo", "Publisher": "Dovremark",
                                    "DisplayVersion": version, "ProductCode": "KorvaLendo"}],
    }
    for key, value in wanted.items():
        if setup.get(key) != value:
            problems.append("%s is %r, not %r" % (key, setup.get(key), value))
    # The installer's table of exit codes, each with its response.
    codes = {c["InstallerReturnCode"]: c["ReturnResponse"] for c in setup.get("ExpectedReturnCodes", [])}
    table = {1602: "cancelledByUser", 1618: "installInProgress", 170: "packageInUse", 32: "fileInUse",
             112: "diskFull", 87: "invalidParameter", 1150: "systemNotSupported"}
    if codes != table:
        problems.append("the exit codes are %s, not %s" % (codes, table))

for p in problems:
    print(p)
sys.exit(1 if problems else 0)

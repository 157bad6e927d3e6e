#!/usr/bin/python3
"""Writes sample LDIF for slapadd.

--demo      a small German company: departments, about 50 people with photos, certificates,
            locked and expiring accounts, old passwords, groups of all three kinds (nested),
            password policies, service accounts.
--bench N   exactly N entries of bulk data (users in about 100 departments, 5 % groups).

The same seed and the same --today give the same entries and values. Two kinds of value are
fresh on every run on purpose: password hashes (salted, of secrets nobody knows unless
--user-password-file is given) and certificates (new key pairs from openssl), because a fixed
seed would turn them into built-in secrets.
"""

import argparse
import base64
import datetime
import hashlib
import os
import random
import secrets
import shutil
import subprocess
import sys
import tempfile
import unicodedata

DEFAULT_BASE_DN = "dc=beispiel,dc=de"
DEFAULT_SEED = 4711
MAIL_DOMAIN = "beispiel.de"
COMPANY = "Beispiel GmbH"
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# ---------------------------------------------------------------------------------------------
# LDIF writing
# ---------------------------------------------------------------------------------------------

_UNSAFE_START = (" ", ":", "<")


def _needs_base64(value):
    if not value:
        return False
    if not value.isascii() or value.startswith(_UNSAFE_START) or value.endswith(" "):
        return True
    return "\n" in value or "\r" in value or "\0" in value


def ldif_line(name, value):
    """One attribute line, Base64 after '::' where LDIF requires it, folded at 76 columns."""
    if isinstance(value, bytes):
        line = name + ":: " + base64.b64encode(value).decode("ascii")
    elif _needs_base64(value):
        line = name + ":: " + base64.b64encode(value.encode("utf-8")).decode("ascii")
    else:
        line = name + ": " + value
    if len(line) <= 76:
        return line + "\n"
    parts = [line[:76]]
    parts.extend(" " + line[i:i + 75] for i in range(76, len(line), 75))
    return "\n".join(parts) + "\n"


def ldif_entry(dn, attributes):
    out = [ldif_line("dn", dn)]
    for name, values in attributes:
        if isinstance(values, (str, bytes)):
            out.append(ldif_line(name, values))
        else:
            out.extend(ldif_line(name, v) for v in values)
    out.append("\n")
    return "".join(out)


# ---------------------------------------------------------------------------------------------
# Names and small helpers
# ---------------------------------------------------------------------------------------------

FIRST_NAMES_M = [
    "Jürgen", "Jörg", "Björn", "Sören", "Günther", "Uwe", "Klaus", "Matthias", "Stefan",
    "Andreas", "Thomas", "Michael", "Frank", "Dieter", "Torsten", "Lukas", "Jonas", "Felix",
    "Maximilian", "Tobias", "Niklas", "Hans-Peter", "Karl-Heinz", "Özgür", "René", "Timo",
    "Florian", "Sebastian", "Bernd", "Rüdiger",
]
FIRST_NAMES_F = [
    "Käthe", "Hannelore", "Dörte", "Bärbel", "Jutta", "Sabine", "Petra", "Monika", "Claudia",
    "Susanne", "Katrin", "Anja", "Julia", "Lena", "Sophie", "Marie", "Lea", "Hannah", "Annegret",
    "Gülay", "Renée", "Françoise", "Birgit", "Ute", "Heike", "Sandra", "Nicole", "Jana",
    "Friederike", "Mareike",
]
LAST_NAMES = [
    "Müller", "Schäfer", "Köhler", "Böhm", "Groß", "Weiß", "Krüger", "Schröder", "Fröhlich",
    "Jäger", "Hoffmann", "Wagner", "Becker", "Schmitz", "Neumann", "Schwarz", "Zimmermann",
    "Krämer", "Lößner", "Baßler", "Hübner", "Wöhler", "Schütz", "Vogel", "Brandt", "Lorenz",
    "Kühn", "Günther", "Seidel", "Dietrich", "Jürgens", "Möller", "Peters", "Lange", "Schulze",
    "Graf", "Sommer", "Haas", "Böttcher", "Kaya", "Yılmaz", "Nowak", "Mayer", "Ströbele",
    "Weißmüller", "von Bülow", "Fuß", "Straßburger", "Öztürk", "Grün",
]
CITIES = [
    ("Berlin", "10117", "Friedrichstraße", "+49 30 5550"),
    ("München", "80331", "Maximilianstraße", "+49 89 5550"),
    ("Hamburg", "20095", "Mönckebergstraße", "+49 40 5550"),
    ("Köln", "50667", "Hohe Straße", "+49 221 5550"),
]
PHOTO_COLOURS = ["#2e86de", "#10ac84", "#ee5253", "#5f27cd", "#ff9f43", "#222f3e", "#0abde3",
                 "#c8d6e5", "#576574", "#01a3a4", "#f368e0", "#8395a7"]


def ascii_fold(text):
    """Lower-case ASCII form for uids, mail addresses and GECOS: ä->ae, ß->ss, é->e."""
    text = text.replace("ß", "ss").replace("ı", "i")
    for umlaut, repl in (("ä", "ae"), ("ö", "oe"), ("ü", "ue"), ("Ä", "Ae"), ("Ö", "Oe"),
                         ("Ü", "Ue")):
        text = text.replace(umlaut, repl)
    decomposed = unicodedata.normalize("NFKD", text)
    return "".join(c for c in decomposed if not unicodedata.combining(c)).encode("ascii", "ignore").decode()


def slug(text):
    return "".join(c for c in ascii_fold(text).lower() if c.isalnum() or c in ".-")


def gentime(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


def ssha(password):
    salt = secrets.token_bytes(8)
    digest = hashlib.sha1(password.encode("utf-8") + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode("ascii")


# ---------------------------------------------------------------------------------------------
# Demo data
# ---------------------------------------------------------------------------------------------

# (ou, posix group, gidNumber, department number, number of people, titles as (male, female))
DEPARTMENTS = [
    ("Geschäftsführung", "geschaeftsfuehrung", 5001, "1000", 2,
     [("Geschäftsführer", "Geschäftsführerin")]),
    ("Vertrieb", "vertrieb", 5002, "2000", 10,
     [("Vertriebsleiter", "Vertriebsleiterin"), ("Key-Account-Manager", "Key-Account-Managerin"),
      ("Vertriebsmitarbeiter", "Vertriebsmitarbeiterin"), ("Außendienstmitarbeiter", "Außendienstmitarbeiterin")]),
    ("Entwicklung", "entwicklung", 5003, "3000", 12,
     [("Leiter Softwareentwicklung", "Leiterin Softwareentwicklung"), ("Softwareentwickler", "Softwareentwicklerin"),
      ("Senior-Softwareentwickler", "Senior-Softwareentwicklerin"), ("Softwaretester", "Softwaretesterin")]),
    ("Personal", "personal", 5004, "4000", 5,
     [("Personalleiter", "Personalleiterin"), ("Personalreferent", "Personalreferentin"),
      ("Sachbearbeiter Lohn und Gehalt", "Sachbearbeiterin Lohn und Gehalt")]),
    ("Buchhaltung", "buchhaltung", 5005, "5000", 6,
     [("Leiter Finanzbuchhaltung", "Leiterin Finanzbuchhaltung"), ("Buchhalter", "Buchhalterin"),
      ("Controller", "Controllerin")]),
    ("IT", "it", 5006, "6000", 7,
     [("IT-Leiter", "IT-Leiterin"), ("Systemadministrator", "Systemadministratorin"),
      ("Netzwerkadministrator", "Netzwerkadministratorin"), ("IT-Support", "IT-Support")]),
    ("Marketing", "marketing", 5007, "7000", 6,
     [("Marketingleiter", "Marketingleiterin"), ("Online-Redakteur", "Online-Redakteurin"),
      ("Grafikdesigner", "Grafikdesignerin")]),
]
EMPLOYEE_TYPES = ["Festangestellt"] * 6 + ["Teilzeit", "Werkstudent", "Befristet"]
DESCRIPTIONS = [
    "Ansprechpartner für Großkunden Süd", "Ersthelfer im 2. OG", "Datenschutz-Koordination",
    "Mentor für Auszubildende", "Betreut die Schnittstelle zur Lohnbuchhaltung",
    "Zuständig für Messen und Veranstaltungen", "Rufbereitschaft jede zweite Woche",
    "Brandschutzhelfer", "Vertretung der Abteilungsleitung",
]

# Account states spread over the people, in this order (each item goes to one person).
ACCOUNT_STATES = [
    "locked_permanent", "locked_recent", "ns_locked", "shadow_expired", "shadow_today",
    "shadow_tomorrow", "locked_and_expiring", "shadow_20_days", "shadow_far", "pwd_expired",
    "pwd_warning", "pwd_info", "pwd_very_old",
]


def make_photo(initials, colour, workdir):
    """A small real JPEG: the initials in white on a coloured square."""
    convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")
    if not convert:
        sys.exit("gen-sample-ldif: ImageMagick (convert) fehlt; bitte scripts/install-deps.sh ausführen")
    path = os.path.join(workdir, "photo.jpg")
    cmd = [convert, "-size", "96x96", "xc:" + colour]
    if os.path.exists(FONT):
        cmd += ["-font", FONT]
    cmd += ["-fill", "white", "-pointsize", "38", "-gravity", "center", "-annotate", "+0+0",
            initials, "-strip", "-quality", "85", "jpeg:" + path]
    done = subprocess.run(cmd, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("gen-sample-ldif: convert ist fehlgeschlagen:\n" + done.stderr)
    with open(path, "rb") as f:
        return f.read()


CA_CONFIG = """[ca]
default_ca = demo
[demo]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
email_in_dn = yes
x509_extensions = ext
copy_extensions = none
[any]
commonName = supplied
emailAddress = optional
organizationName = optional
organizationalUnitName = optional
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = emailProtection, clientAuth
subjectKeyIdentifier = hash
subjectAltName = email:copy
"""


def make_certificate(cn, mail, ou, serial, not_before, not_after, workdir):
    """A self-signed user certificate (DER) with the given validity, made by openssl."""
    if not shutil.which("openssl"):
        sys.exit("gen-sample-ldif: openssl fehlt; bitte scripts/install-deps.sh ausführen")
    d = tempfile.mkdtemp(dir=workdir)
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG)
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("%04X\n" % serial)

    def run(*args):
        done = subprocess.run(["openssl", *args], cwd=d, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit("gen-sample-ldif: openssl %s ist fehlgeschlagen:\n%s" % (args[0], done.stderr))

    def rdn(value):   # -subj separates with '/', so a '/' or '\\' inside a value is escaped
        return value.replace("\\", "\\\\").replace("/", "\\/")

    subject = "/CN=%s/emailAddress=%s/O=%s/OU=%s" % (rdn(cn), rdn(mail), rdn(COMPANY), rdn(ou))
    run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-subj", subject,
        "-utf8", "-out", "req.csr")
    run("ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "key.pem", "-in", "req.csr",
        "-startdate", gentime(not_before), "-enddate", gentime(not_after), "-notext",
        "-preserveDN", "-utf8", "-out", "cert.pem")
    run("x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der")
    with open(os.path.join(d, "cert.der"), "rb") as f:
        der = f.read()
    shutil.rmtree(d)
    return der


class Demo:
    def __init__(self, base, seed, today, user_password):
        self.base = base
        self.rng = random.Random(seed)
        self.today = today
        # Fixed time of day so that the same --today gives the same time stamps.
        self.now = datetime.datetime.combine(today, datetime.time(9, 30))
        self.user_password = user_password
        self.entries = []          # (dn, [(attribute, value or values)])
        self.by_dn = {}
        self.people = []           # dicts describing each person
        self.used_uids = set()

    def add(self, dn, attributes):
        self.entries.append((dn, attributes))
        self.by_dn[dn] = attributes
        return dn

    def day_number(self, offset_days):
        return str((self.today - datetime.date(1970, 1, 1)).days + offset_days)

    def ago(self, days, hours=0):
        return gentime(self.now - datetime.timedelta(days=days, hours=hours))

    def password(self):
        return ssha(self.user_password if self.user_password else secrets.token_urlsafe(24))

    def unique_uid(self, first, last):
        base_uid = slug(first[0] + last.split()[-1])
        uid, n = base_uid, 2
        while uid in self.used_uids:
            uid, n = "%s%d" % (base_uid, n), n + 1
        self.used_uids.add(uid)
        return uid

    def build(self):
        b, rng = self.base, self.rng
        self.add(b, [("objectClass", ["top", "dcObject", "organization"]),
                     ("dc", b.split(",")[0].split("=", 1)[1]), ("o", COMPANY),
                     ("description", "Beispielverzeichnis der Beispiel GmbH für Quorvia"),
                     ("street", "Friedrichstraße 123"), ("postalCode", "10117"), ("l", "Berlin"),
                     ("telephoneNumber", "+49 30 5550100")])
        for ou, desc in (("people", "Mitarbeitende und externe Kontakte"),
                         ("groups", "Gruppen und Berechtigungen"),
                         ("services", "Dienstkonten für Anwendungen"),
                         ("policies", "Passwortrichtlinien"),
                         ("roles", "Funktionen und Beauftragte"),
                         ("devices", "Drucker und Netzwerkgeräte")):
            self.add("ou=%s,%s" % (ou, b), [("objectClass", ["top", "organizationalUnit"]),
                                             ("ou", ou), ("description", desc)])

        self._policies()
        self._people()
        self._external_people()
        self._assign_account_states()
        self._services()
        self._groups()
        self._roles_and_devices()
        self._member_of()

    def _policies(self):
        p = "ou=policies," + self.base
        self.add("cn=default," + p, [
            ("objectClass", ["top", "device", "pwdPolicy"]), ("cn", "default"),
            ("description", "Standardrichtlinie: 90 Tage gültig, Sperre nach 5 Fehlversuchen"),
            ("pwdAttribute", "userPassword"), ("pwdMaxAge", "7776000"),
            ("pwdExpireWarning", "1209600"), ("pwdInHistory", "5"), ("pwdCheckQuality", "1"),
            ("pwdMinLength", "10"), ("pwdLockout", "TRUE"), ("pwdMaxFailure", "5"),
            ("pwdLockoutDuration", "900"), ("pwdFailureCountInterval", "600"),
            ("pwdMustChange", "TRUE"), ("pwdAllowUserChange", "TRUE"), ("pwdSafeModify", "FALSE")])
        self.add("cn=dienstkonten," + p, [
            ("objectClass", ["top", "device", "pwdPolicy"]), ("cn", "dienstkonten"),
            ("description", "Dienstkonten: kein Ablauf, keine automatische Sperre"),
            ("pwdAttribute", "userPassword"), ("pwdMaxAge", "0"), ("pwdLockout", "FALSE"),
            ("pwdMinLength", "20"), ("pwdAllowUserChange", "FALSE")])

    def _people(self):
        rng = self.rng
        names = []
        used = set()
        for _ in range(sum(d[4] for d in DEPARTMENTS)):
            while True:
                female = rng.random() < 0.5
                first = rng.choice(FIRST_NAMES_F if female else FIRST_NAMES_M)
                last = rng.choice(LAST_NAMES)
                if (first, last) not in used:
                    used.add((first, last))
                    names.append((first, last, female))
                    break
        employee = 100100
        head_of = {}
        for ou, posix, gid, dept_no, count, titles in DEPARTMENTS:
            ou_dn = self.add("ou=%s,ou=people,%s" % (ou, self.base), [
                ("objectClass", ["top", "organizationalUnit"]), ("ou", ou),
                ("description", "Abteilung " + ou)])
            city, postal, street, phone = CITIES[0] if ou in ("Geschäftsführung", "Personal") \
                else rng.choice(CITIES)
            for i in range(count):
                first, last, female = names.pop(0)
                uid = self.unique_uid(first, last)
                employee += rng.randint(1, 37)
                title = titles[0] if i == 0 else rng.choice(titles[1:] or titles)
                person = {
                    "first": first, "last": last, "female": female, "uid": uid,
                    "dn": "uid=%s,%s" % (uid, ou_dn), "ou": ou, "gid": gid, "posix": posix,
                    "uidNumber": 10000 + len(self.people) + 1, "head": i == 0,
                    "title": title[1] if female else title[0], "employeeNumber": str(employee),
                    "dept_no": dept_no, "city": city, "postal": postal,
                    "street": "%s %d" % (street, rng.randint(1, 140)),
                    "phone": "%s%03d" % (phone, rng.randint(100, 899)),
                    "room": "%d.%02d" % (rng.randint(0, 4), rng.randint(1, 40)),
                    "state": None, "photo": False, "certs": [],
                }
                if i == 0:
                    head_of[ou] = person["dn"]
                self.people.append(person)
                # The attributes follow in write(), once memberOf values are known.
                self.add(person["dn"], [])
        ceo = head_of["Geschäftsführung"]
        for p in self.people:
            if p["ou"] == "Geschäftsführung":
                p["manager"] = None if p["dn"] == ceo else ceo
            elif p["head"]:
                p["manager"] = ceo
            else:
                p["manager"] = head_of[p["ou"]]

    def _external_people(self):
        ou_dn = self.add("ou=Extern,ou=people," + self.base, [
            ("objectClass", ["top", "organizationalUnit"]), ("ou", "Extern"),
            ("description", "Externe Berater und Dienstleister (ohne Anmeldung)")])
        for first, last, org, domain in (("Françoise", "Lefèvre", "Müller & Partner Beratung", "mueller-partner.example"),
                                         ("Wolfgang", "Äbischer", "Schweizer IT-Dienste AG", "sitd.example")):
            uid = self.unique_uid(first, last)
            self.add("uid=%s,%s" % (uid, ou_dn), [
                ("objectClass", ["top", "person", "organizationalPerson", "inetOrgPerson"]),
                ("uid", uid), ("cn", "%s %s" % (first, last)), ("sn", last), ("givenName", first),
                ("displayName", "%s %s (extern)" % (first, last)), ("o", org),
                ("mail", "%s.%s@%s" % (slug(first), slug(last), domain)),
                ("telephoneNumber", "+41 44 555 %02d %02d" % (self.rng.randint(10, 99), self.rng.randint(10, 99))),
                ("employeeType", "Extern"), ("description", "Externer Kontakt, kein Anmeldekonto"),
                ("preferredLanguage", "de")])

    def _assign_account_states(self):
        rng = self.rng
        staff = [p for p in self.people if p["ou"] != "Geschäftsführung"]
        chosen = rng.sample(staff, len(ACCOUNT_STATES))
        for person, state in zip(chosen, ACCOUNT_STATES):
            person["state"] = state
        for person in rng.sample(self.people, 12):
            person["photo"] = True
        certified = rng.sample(self.people, 8)
        for n, person in enumerate(certified):
            # two expired ones, one person with an expired and a current certificate
            if n < 2:
                person["certs"] = ["expired"]
            elif n == 2:
                person["certs"] = ["expired", "valid"]
            else:
                person["certs"] = ["valid"]

    def _person_entry(self, p, workdir):
        rng, state = self.rng, p["state"]
        cn = "%s %s" % (p["first"], p["last"])
        mail = "%s.%s@%s" % (slug(p["first"]), slug(p["last"]).replace(" ", ""), MAIL_DOMAIN)
        shadow = state is not None and state.startswith(("shadow", "locked_and")) or rng.random() < 0.4
        classes = ["top", "person", "organizationalPerson", "inetOrgPerson", "posixAccount"]
        if shadow:
            classes.append("shadowAccount")
        if state == "ns_locked":
            classes.append("extensibleObject")   # nsAccountLock belongs to no object class here
        a = [("objectClass", classes), ("uid", p["uid"]), ("cn", cn), ("sn", p["last"]),
             ("givenName", p["first"]), ("displayName", cn),
             ("initials", p["first"][0] + p["last"].split()[-1][0]),
             ("mail", mail), ("telephoneNumber", p["phone"])]
        if rng.random() < 0.5:
            a.append(("mobile", "+49 1%d 555 %04d" % (rng.choice([51, 60, 70, 76]), rng.randint(0, 9999))))
        a += [("title", p["title"]), ("employeeNumber", p["employeeNumber"]),
              ("employeeType", rng.choice(EMPLOYEE_TYPES)), ("departmentNumber", p["dept_no"]),
              ("ou", p["ou"]), ("o", COMPANY), ("l", p["city"]), ("postalCode", p["postal"]),
              ("street", p["street"]), ("roomNumber", p["room"]), ("preferredLanguage", "de")]
        if p["manager"]:
            a.append(("manager", p["manager"]))
        if rng.random() < 0.3:
            a.append(("description", rng.choice(DESCRIPTIONS)))
        a += [("uidNumber", str(p["uidNumber"])), ("gidNumber", str(p["gid"])),
              ("homeDirectory", "/home/" + p["uid"]),
              ("loginShell", "/bin/zsh" if p["ou"] in ("IT", "Entwicklung") and rng.random() < 0.5 else "/bin/bash"),
              ("gecos", ascii_fold(cn) + "," + p["room"] + "," + p["phone"]),
              ("userPassword", self.password())]
        if shadow:
            a += [("shadowLastChange", self.day_number(-rng.randint(1, 60))), ("shadowMin", "0"),
                  ("shadowMax", "90"), ("shadowWarning", "14")]
        if p["photo"]:
            initials = (p["first"][0] + p["last"].split()[-1][0]).upper()
            a.append(("jpegPhoto", make_photo(initials, rng.choice(PHOTO_COLOURS), workdir)))
        certs = []
        for kind in p["certs"]:
            if kind == "expired":
                nb, na = self.now - datetime.timedelta(days=800), self.now - datetime.timedelta(days=70)
            else:
                nb, na = self.now - datetime.timedelta(days=200), self.now + datetime.timedelta(days=530)
            certs.append(make_certificate(cn, mail, p["ou"], 0x1000 + p["uidNumber"] * 4 + len(certs), nb, na, workdir))
        if certs:
            a.append(("userCertificate;binary", certs))

        # Operational and state attributes last, as a server would list them.
        changed = {"pwd_expired": 120, "pwd_warning": 80, "pwd_info": 45, "pwd_very_old": 400}
        if state in changed:
            a.append(("pwdChangedTime", self.ago(changed[state])))
        elif rng.random() < 0.8:
            a.append(("pwdChangedTime", self.ago(rng.randint(0, 28), rng.randint(0, 8))))
        if state == "locked_permanent":
            a.append(("pwdAccountLockedTime", "000001010000Z"))
        elif state in ("locked_recent", "locked_and_expiring"):
            a.append(("pwdAccountLockedTime", self.ago(2)))
            a.append(("pwdFailureTime", [self.ago(2, h) for h in (5, 4, 3, 2, 0)]))
        elif state == "ns_locked":
            a.append(("nsAccountLock", "true"))
        expiry = {"shadow_expired": -30, "shadow_today": 0, "shadow_tomorrow": 1,
                  "locked_and_expiring": 3, "shadow_20_days": 20, "shadow_far": 400}
        if state in expiry:
            a.append(("shadowExpire", self.day_number(expiry[state])))
        elif shadow and rng.random() < 0.2:
            a.append(("shadowExpire", "-1"))
        return a

    def _services(self):
        s = "ou=services," + self.base
        for uid, desc in (("svc-nextcloud", "Dienstkonto für die Nextcloud-LDAP-Anbindung (nur lesen)"),
                          ("svc-backup", "Dienstkonto für die nächtliche Sicherung des Verzeichnisses")):
            self.add("uid=%s,%s" % (uid, s), [
                ("objectClass", ["top", "account", "simpleSecurityObject"]), ("uid", uid),
                ("description", desc), ("host", "srv-%s.intern.%s" % (uid[4:], MAIL_DOMAIN)),
                ("userPassword", ssha(secrets.token_urlsafe(32))),
                ("pwdPolicySubentry", "cn=dienstkonten,ou=policies," + self.base)])

    def _groups(self):
        rng, g = self.rng, "ou=groups," + self.base
        people = self.people
        dns = [p["dn"] for p in people]

        def of_ou(*ous):
            return [p for p in people if p["ou"] in ous]

        # posixGroup per department (the people's primary groups) and a sudo group
        for ou, posix, gid, _, _, _ in DEPARTMENTS:
            self.add("cn=%s,%s" % (posix, g), [
                ("objectClass", ["top", "posixGroup"]), ("cn", posix), ("gidNumber", str(gid)),
                ("description", "Primäre Unix-Gruppe der Abteilung " + ou),
                ("memberUid", [p["uid"] for p in of_ou(ou)])])
        self.add("cn=sudo-admins," + g, [
            ("objectClass", ["top", "posixGroup"]), ("cn", "sudo-admins"), ("gidNumber", "5100"),
            ("description", "Administratorrechte auf allen Linux-Servern"),
            ("memberUid", [p["uid"] for p in of_ou("IT")][:4])])

        def gon(cn, desc, members, owner=None):
            attrs = [("objectClass", ["top", "groupOfNames"]), ("cn", cn), ("description", desc),
                     ("member", members)]
            if owner:
                attrs.append(("owner", owner))
            return self.add("cn=%s,%s" % (cn, g), attrs)

        dev = of_ou("Entwicklung")
        dev_head = [p for p in dev if p["head"]][0]
        dev_rest = [p for p in dev if not p["head"]]
        backend = gon("Entwicklung Backend", "Backend-Team (Java, Go)",
                      [p["dn"] for p in dev_rest[: len(dev_rest) // 2]], dev_head["dn"])
        frontend = gon("Entwicklung Frontend", "Frontend-Team (TypeScript)",
                       [p["dn"] for p in dev_rest[len(dev_rest) // 2:]], dev_head["dn"])
        dev_all = gon("Entwicklung Gesamt", "Alle Entwicklerinnen und Entwickler (verschachtelt)",
                      [dev_head["dn"], backend, frontend])
        it_admins = gon("IT-Administratoren", "Vollzugriff auf Server und Verzeichnis",
                        [p["dn"] for p in of_ou("IT")][:3])
        heads = gon("Führungskräfte", "Abteilungsleitungen und Geschäftsführung",
                    [p["dn"] for p in people if p["head"] or p["ou"] == "Geschäftsführung"])
        # A member that no longer exists, as left behind by a deleted account.
        gone = "uid=hwinter,ou=Vertrieb,ou=people," + self.base
        vpn = gon("VPN-Zugang", "Darf sich per VPN einwählen (verschachtelte Gruppen)",
                  [it_admins, dev_all, heads] + [p["dn"] for p in of_ou("Vertrieb")][:4] + [gone])
        gon("Nextcloud-Benutzer", "Anmeldung an der Nextcloud",
            sorted(rng.sample(dns, 20), key=dns.index) + [vpn])
        gon("Alle Mitarbeitenden", "Verteiler an alle (verschachtelt über die Teams)",
            [heads, dev_all] + [p["dn"] for p in people if p["ou"] not in ("Entwicklung",)])

        def gun(cn, desc, members):
            self.add("cn=%s,%s" % (cn, g), [
                ("objectClass", ["top", "groupOfUniqueNames"]), ("cn", cn), ("description", desc),
                ("uniqueMember", members)])

        gun("Projekt Phönix", "Projektgruppe Neues ERP-System",
            [p["dn"] for p in rng.sample(of_ou("Buchhaltung", "IT", "Entwicklung"), 6)])
        gun("Betriebsrat", "Gewählte Mitglieder des Betriebsrats",
            [p["dn"] for p in rng.sample(people, 5)])
        gun("Datenschutz-Team", "Datenschutz und Informationssicherheit",
            [p["dn"] for p in of_ou("IT")][:2] + ["cn=Führungskräfte," + g])

    def _roles_and_devices(self):
        r, d = "ou=roles," + self.base, "ou=devices," + self.base
        dsb = [p for p in self.people if p["ou"] == "IT" and not p["head"]][0]
        self.add("cn=Datenschutzbeauftragte," + r, [
            ("objectClass", ["top", "organizationalRole"]), ("cn", "Datenschutzbeauftragte"),
            ("roleOccupant", dsb["dn"]), ("telephoneNumber", "+49 30 5550199"),
            ("description", "Betriebliche Datenschutzbeauftragte nach DSGVO")])
        self.add("cn=Empfang," + r, [
            ("objectClass", ["top", "organizationalRole"]), ("cn", "Empfang"),
            ("telephoneNumber", "+49 30 5550100"), ("street", "Friedrichstraße 123"),
            ("description", "Zentrale und Empfang im Erdgeschoss")])
        for cn, ip, mac, desc in (("drucker-2og", "10.20.2.15", "00:1b:a9:4c:22:10", "Farblaserdrucker 2. OG, Raum 2.07"),
                                  ("drucker-empfang", "10.20.0.12", "00:1b:a9:4c:22:7f", "Multifunktionsgerät am Empfang")):
            self.add("cn=%s,%s" % (cn, d), [
                ("objectClass", ["top", "device", "ipHost", "ieee802Device"]), ("cn", cn),
                ("ipHostNumber", ip), ("macAddress", mac), ("l", "Berlin"), ("description", desc)])

    def _member_of(self):
        # What the memberof overlay keeps for groupOfNames members (slapadd does not run it).
        member_of = {}
        for dn, attrs in self.entries:
            classes = next((v for n, v in attrs if n == "objectClass"), [])
            if "groupOfNames" in classes:
                for m in next(v for n, v in attrs if n == "member"):
                    member_of.setdefault(m, []).append(dn)
        for dn, groups in member_of.items():
            if dn in self.by_dn:
                self.by_dn[dn].append(("memberOf", groups))

    def write(self, out):
        workdir = tempfile.mkdtemp(prefix="quorvia-sample-")
        try:
            for p in self.people:
                self.by_dn[p["dn"]][:0] = self._person_entry(p, workdir)
            for dn, attrs in self.entries:
                out.write(ldif_entry(dn, attrs))
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


def build_demo(out, base, seed, today, user_password):
    demo = Demo(base, seed, today, user_password)
    demo.build()
    demo.write(out)
    return len(demo.entries)


# ---------------------------------------------------------------------------------------------
# Bulk data for benchmarks
# ---------------------------------------------------------------------------------------------

AREAS = ["Vertrieb", "Entwicklung", "Personal", "Buchhaltung", "IT", "Marketing", "Einkauf",
         "Logistik", "Produktion", "Qualitätssicherung", "Kundendienst", "Recht", "Controlling",
         "Forschung", "Gebäudemanagement", "Öffentlichkeitsarbeit", "Konstruktion", "Lager",
         "Versand", "Revision"]
REGIONS = ["Nord", "Süd", "Ost", "West", "Mitte"]
BENCH_TITLES = [("Sachbearbeiter", "Sachbearbeiterin"), ("Referent", "Referentin"),
                ("Teamleiter", "Teamleiterin"), ("Spezialist", "Spezialistin"), ("Berater", "Beraterin"),
                ("Projektleiter", "Projektleiterin"), ("Assistenz", "Assistenz"),
                ("Werkstudent", "Werkstudentin")]


def build_bench(out, n, base, seed, today):
    if n < 10:
        sys.exit("gen-sample-ldif: --bench braucht mindestens 10 Einträge")
    rng = random.Random(seed)
    now = datetime.datetime.combine(today, datetime.time(9, 30))
    epoch_day = (today - datetime.date(1970, 1, 1)).days
    n_groups = max(1, round(n * 0.05))
    n_depts = min(100, max(1, (n - 3 - n_groups) // 20))
    n_users = n - 3 - n_depts - n_groups

    firsts = [(f, ascii_fold(f), 0) for f in FIRST_NAMES_M] + [(f, ascii_fold(f), 1) for f in FIRST_NAMES_F]
    lasts = [(l, ascii_fold(l)) for l in LAST_NAMES]
    depts = []
    for i in range(n_depts):
        name = "%s %s" % (AREAS[i % len(AREAS)], REGIONS[(i // len(AREAS)) % len(REGIONS)])
        if i >= len(AREAS) * len(REGIONS):
            name += " %d" % (i // (len(AREAS) * len(REGIONS)) + 1)
        city = CITIES[i % len(CITIES)]
        depts.append((name, "ou=%s,ou=people,%s" % (name, base), "%04d" % (1000 + i * 10), city))

    # Users: only what the groups need is kept in memory; the entries are written in a second pass.
    users = []           # (dn, uid, dept index)
    by_dept = [[] for _ in depts]
    for i in range(n_users):
        d = i % n_depts
        first, first_a, female = rng.choice(firsts)
        last, last_a = rng.choice(lasts)
        uid = "%s%s%d" % (first_a[0].lower(), last_a.lower().replace(" ", ""), i + 1)
        by_dept[d].append(len(users))
        users.append(("uid=%s,%s" % (uid, depts[d][1]), uid, d, first, last, first_a, last_a, female))

    groups = []          # (dn, kind, members as DNs or uids)
    member_of = {}
    gon_dns = []
    for i in range(n_groups):
        d = i % n_depts
        kind = ("groupOfNames", "groupOfNames", "groupOfNames", "groupOfUniqueNames", "posixGroup")[i % 5]
        cn = "%s-%s-%d" % (("team", "projekt", "verteiler", "gremium", "unix")[i % 5],
                           ascii_fold(depts[d][0]).lower().replace(" ", "-"), i + 1)
        dn = "cn=%s,ou=groups,%s" % (cn, base)
        pool = by_dept[d]
        chosen = rng.sample(pool, min(len(pool), rng.randint(5, 40))) if pool else []
        chosen.sort()
        if kind == "posixGroup":
            members = [users[u][1] for u in chosen]
        else:
            members = [users[u][0] for u in chosen]
            if kind == "groupOfNames" and gon_dns and i % 10 == 0:
                members += rng.sample(gon_dns, min(len(gon_dns), rng.randint(1, 3)))
            if not members:
                members = [dn]   # groupOfNames/groupOfUniqueNames need at least one member
        if kind == "groupOfNames":
            for m in members:
                member_of.setdefault(m, []).append(dn)
            gon_dns.append(dn)
        groups.append((dn, cn, kind, members, i))

    w = out.write
    w(ldif_entry(base, [("objectClass", ["top", "dcObject", "organization"]),
                        ("dc", base.split(",")[0].split("=", 1)[1]), ("o", COMPANY),
                        ("description", "Benchmark-Daten mit %d Einträgen" % n)]))
    for ou in ("people", "groups"):
        w(ldif_entry("ou=%s,%s" % (ou, base), [("objectClass", ["top", "organizationalUnit"]), ("ou", ou)]))
    for name, dn, number, city in depts:
        w(ldif_entry(dn, [("objectClass", ["top", "organizationalUnit"]), ("ou", name),
                          ("description", "Abteilung %s, Standort %s" % (name, city[0])),
                          ("l", city[0]), ("postalCode", city[1])]))

    classes = "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n" \
              "objectClass: inetOrgPerson\nobjectClass: posixAccount\nobjectClass: shadowAccount\n"
    buf = []
    for i, (dn, uid, d, first, last, first_a, last_a, female) in enumerate(users):
        dname, _, number, (city, postal, street, phone) = depts[d]
        cn = first + " " + last
        title = rng.choice(BENCH_TITLES)[female]
        e = [ldif_line("dn", dn), classes,
             "uid: ", uid, "\n",
             ldif_line("cn", cn), ldif_line("sn", last), ldif_line("givenName", first),
             ldif_line("displayName", cn),
             "mail: %s.%s%d@%s\n" % (first_a.lower(), last_a.lower().replace(" ", ""), i + 1, MAIL_DOMAIN),
             "telephoneNumber: %s%04d\n" % (phone, 1000 + i % 9000)]
        if i % 2:
            e.append("mobile: +49 170 555 %04d\n" % (i % 10000))
        e += [ldif_line("title", title),
              ldif_line("description", "%s in der Abteilung %s, Standort %s" % (title, dname, city)),
              "employeeNumber: %d\n" % (200000 + i),
              "employeeType: %s\n" % ("Festangestellt" if i % 7 else "Befristet"),
              "departmentNumber: %s\n" % number,
              ldif_line("ou", dname), ldif_line("l", city), "postalCode: %s\n" % postal,
              ldif_line("street", "%s %d" % (street, 1 + i % 140)),
              "roomNumber: %d.%02d\n" % (i % 5, i % 40 + 1),
              "uidNumber: %d\ngidNumber: 100\nhomeDirectory: /home/%s\nloginShell: /bin/bash\n"
              % (100000 + i, uid),
              "gecos: %s %s\n" % (first_a, last_a),
              "shadowLastChange: %d\nshadowMax: 90\nshadowWarning: 14\n" % (epoch_day - i % 80)]
        if i % 5:
            e.append("pwdChangedTime: %s\n" % gentime(now - datetime.timedelta(minutes=i % 150000)))
        for g in member_of.get(dn, ()):
            e.append(ldif_line("memberOf", g))
        e.append("\n")
        buf.append("".join(e))
        if len(buf) >= 2000:
            w("".join(buf))
            buf.clear()
    w("".join(buf))

    for dn, cn, kind, members, i in groups:
        attrs = [("objectClass", ["top", kind]), ("cn", cn),
                 ("description", "Gruppe %d der Abteilung %s" % (i + 1, depts[i % n_depts][0]))]
        if kind == "posixGroup":
            attrs += [("gidNumber", str(20000 + i)), ("memberUid", members)]
        elif kind == "groupOfNames":
            attrs += [("member", members)]
            if dn in member_of:
                attrs += [("memberOf", member_of[dn])]
        else:
            attrs += [("uniqueMember", members)]
        w(ldif_entry(dn, attrs))
    return n


def main():
    parser = argparse.ArgumentParser(description="Schreibt Beispieldaten als LDIF für slapadd.")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--demo", action="store_true", help="kleine Beispielfirma mit Fotos, Zertifikaten und Kontozuständen")
    mode.add_argument("--bench", type=int, metavar="N", help="genau N Einträge Massendaten")
    parser.add_argument("--base-dn", default=DEFAULT_BASE_DN, help="Basis-DN (Standard: %(default)s)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED, help="Startwert des Zufalls (Standard: %(default)s)")
    parser.add_argument("--today", type=datetime.date.fromisoformat, default=datetime.date.today(),
                        help="Stichtag JJJJ-MM-TT für Ablauf- und Änderungsdaten (Standard: heute)")
    parser.add_argument("--user-password-file", metavar="DATEI",
                        help="Passwort aller Demo-Personen aus dieser Datei (sonst unbekannte Zufallswerte)")
    parser.add_argument("-o", "--output", metavar="DATEI", help="Ausgabedatei (Standard: Standardausgabe)")
    args = parser.parse_args()

    user_password = None
    if args.user_password_file:
        with open(args.user_password_file, encoding="utf-8") as f:
            user_password = f.read().strip()
        if not user_password:
            sys.exit("gen-sample-ldif: die Passwortdatei ist leer")

    out = open(args.output, "w", encoding="ascii", newline="\n") if args.output else sys.stdout
    try:
        if args.demo:
            build_demo(out, args.base_dn, args.seed, args.today, user_password)
        else:
            build_bench(out, args.bench, args.base_dn, args.seed, args.today)
    finally:
        if args.output:
            out.close()


if __name__ == "__main__":
    main()

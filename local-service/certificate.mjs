// The certificate of the service's TLS side, made with openssl each time the
// service starts: a certificate authority whose file the program is told to
// trust, and a server certificate for localhost and 127.0.0.1 signed by it.
// The authority's key is deleted once it has signed, so nothing else can be
// made to pass as the service.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const kDays = "30";
const kCurve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];

function openssl(args) {
  try {
    execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
  } catch (error) {
    const said = error.stderr?.toString().trim();
    throw new Error(`openssl ${args[0]} failed: ${said || error.message} (scripts/install-deps.sh installs openssl)`);
  }
}

// Writes ca.pem, server.pem and server.key into `folder` (made private to
// the user); returns the server's key and certificate and the CA file's path.
export function makeCertificate(folder) {
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  chmodSync(folder, 0o700);
  const path = (name) => join(folder, name);
  for (const name of ["ca.key", "server.csr", "server.ext"]) rmSync(path(name), { force: true });
  try {
    openssl([
      "req",
      "-x509",
      ...kCurve,
      "-keyout",
      path("ca.key"),
      "-out",
      path("ca.pem"),
      "-days",
      kDays,
      "-subj",
      "/CN=Quillmoor local service CA",
      "-addext",
      "basicConstraints=critical,CA:TRUE",
      "-addext",
      "keyUsage=critical,keyCertSign,cRLSign",
    ]);
    openssl([
      "req",
      "-new",
      ...kCurve,
      "-keyout",
      path("server.key"),
      "-out",
      path("server.csr"),
      "-subj",
      "/CN=localhost",
    ]);
    writeFileSync(
      path("server.ext"),
      "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n",
    );
    openssl([
      "x509",
      "-req",
      "-in",
      path("server.csr"),
      "-CA",
      path("ca.pem"),
      "-CAkey",
      path("ca.key"),
      "-set_serial",
      `0x${randomBytes(16).toString("hex")}`,
      "-days",
      kDays,
      "-extfile",
      path("server.ext"),
      "-out",
      path("server.pem"),
    ]);
  } finally {
    for (const name of ["ca.key", "server.csr", "server.ext"]) rmSync(path(name), { force: true });
  }
  chmodSync(path("server.key"), 0o600);
  return { key: readFileSync(path("server.key")), cert: readFileSync(path("server.pem")), caFile: path("ca.pem") };
}

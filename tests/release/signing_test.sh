#!/usr/bin/env bash
# Signing with throwaway keys made here: an OpenPGP key in a GNUPGHOME of
# the test's own, a self-signed code-signing certificate in a PKCS#12
# keystore. Copies of the release's jars, DLL, a package and SHA256SUMS
# are signed by tools/release-sign, the tool tools/build-release signs
# with (a second release build would cost minutes and test nothing more
# of the signatures); then gpgv verifies each .asc and rejects a changed
# file, jarsigner -verify -strict accepts the signed jars (those of named
# packages: quendrax.jar, of the unnamed package, is left unsigned, as an
# application's unsigned classes could not share the package), osslsigncode
# verifies the DLL against the certificate, and a JVM with the signed API
# jar loads the native through quendrax.jar's loader. Without keys,
# nothing is signed.
#   signing_test.sh SOURCE RELEASE WORK JAVAC JAVA
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: signing_test.sh SOURCE RELEASE WORK JAVAC JAVA" >&2; exit 2; }
source=$1 release=$2 work=$3 javac=$4 java=$5
sign=$source/tools/release-sign
for tool in gpg gpgv openssl osslsigncode jarsigner keytool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (tools/install-deps)" >&2; exit 1; }
done
rm -rf "$work"
mkdir -p "$work/files"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
files=(quendrax.jar quendrax-api.jar quendrax-testkit.jar Quendrax.dll libQuendrax.so
  "$(cd "$release" && ls libquendrax-jni_*_amd64.deb)")
for file in "${files[@]}"; do cp "$release/$file" "$work/files/"; done
cd "$work/files"

# No keys: nothing signed, nothing written.
env -u QUENDRAX_SIGN_GPG_KEY -u QUENDRAX_SIGN_KEYSTORE "$sign" jar quendrax-api.jar
env -u QUENDRAX_SIGN_GPG_KEY -u QUENDRAX_SIGN_KEYSTORE "$sign" dll Quendrax.dll
env -u QUENDRAX_SIGN_GPG_KEY -u QUENDRAX_SIGN_KEYSTORE "$sign" asc quendrax.jar
cmp -s quendrax-api.jar "$release/quendrax-api.jar" && cmp -s Quendrax.dll "$release/Quendrax.dll" && [ ! -e quendrax.jar.asc ] ||
  fail "files were signed with no key given"

# The throwaway keys.
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'Quendrax test signer <signer@example.invalid>' ed25519 sign 1d
gpg --batch --quiet --export >"$work/signer.gpg"
export QUENDRAX_SIGN_GPG_KEY=signer@example.invalid
QUENDRAX_SIGN_KEYSTORE_PASS=$(openssl rand -hex 16)
export QUENDRAX_SIGN_KEYSTORE_PASS QUENDRAX_SIGN_KEYSTORE=$work/signer.p12
openssl req -x509 -newkey rsa:3072 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Quendrax test signer" -addext keyUsage=critical,digitalSignature \
  -addext extendedKeyUsage=codeSigning 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -name signer -out "$QUENDRAX_SIGN_KEYSTORE" \
  -passout env:QUENDRAX_SIGN_KEYSTORE_PASS
keytool -importcert -noprompt -alias signer -file "$work/cert.pem" -keystore "$work/trust.p12" -storetype PKCS12 \
  -storepass:env QUENDRAX_SIGN_KEYSTORE_PASS >/dev/null 2>&1
[ "$("$sign" keys)" = "gpg keystore" ] || fail "release-sign keys: $("$sign" keys)"

# In build-release's order: the DLL, the jars, SHA256SUMS, the .asc files.
"$sign" dll Quendrax.dll
"$sign" jar quendrax-api.jar quendrax-testkit.jar
sha256sum "${files[@]}" >SHA256SUMS
"$sign" asc "${files[@]}" SHA256SUMS

for file in "${files[@]}" SHA256SUMS; do
  gpgv --keyring "$work/signer.gpg" "$file.asc" "$file" 2>"$work/gpgv.log" || { fail "gpgv $file.asc"; cat "$work/gpgv.log" >&2; }
done
cp SHA256SUMS "$work/changed"
echo "0000  added" >>"$work/changed"
! gpgv --keyring "$work/signer.gpg" SHA256SUMS.asc "$work/changed" 2>/dev/null || fail "gpgv accepted a changed SHA256SUMS"
for jar in quendrax-api.jar quendrax-testkit.jar; do
  jarsigner -verify -strict -keystore "$work/trust.p12" -storetype PKCS12 -storepass:env QUENDRAX_SIGN_KEYSTORE_PASS \
    "$jar" >"$work/jarsigner.log" 2>&1 || { fail "jarsigner -verify -strict $jar"; cat "$work/jarsigner.log" >&2; }
done
osslsigncode verify -CAfile "$work/cert.pem" -in Quendrax.dll >"$work/osslsigncode.log" 2>&1 ||
  { fail "osslsigncode verify Quendrax.dll"; cat "$work/osslsigncode.log" >&2; }
cmp -s Quendrax.dll "$release/Quendrax.dll" && fail "the DLL is unchanged by signing"

# With the signed API jar, the loader still extracts and loads the native;
# an application class of the unnamed package runs beside it.
mkdir -p "$work/probe" "$work/tmp"
cat >"$work/probe/Probe.java" <<'JAVA'
public class Probe {
    public static void main(String[] args) {
        System.out.println("library " + quendrax.Version.library() + " tracks " + Quendrax.getTracksToRead());
    }
}
JAVA
"$javac" -cp quendrax.jar:quendrax-api.jar -d "$work/probe" "$work/probe/Probe.java"
version=$(unzip -p quendrax.jar quendrax/version.properties | sed -n 's/^version=//p')
# The loader's own log goes to stderr; the probe's answer alone to stdout.
loaded=$("$java" -Djava.io.tmpdir="$work/tmp" -cp "quendrax.jar:quendrax-api.jar:$work/probe" Probe 2>"$work/probe.err") || true
[ "$loaded" = "library $version tracks 7" ] ||
  fail "the native did not load beside the signed API jar: $loaded $(cat "$work/probe.err")"

[ $failures -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "signed and verified: ${files[*]} SHA256SUMS"

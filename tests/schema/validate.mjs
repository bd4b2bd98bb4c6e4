// Checks mihomo configurations against the community JSON schema of mihomo
// configurations (npm meta-json-schema). The schema is permissive about
// unknown keys, so it catches wrong types, shapes and enum values, not
// misspelt keys.
//
//   node validate.mjs <folder>...   every <folder>/*/expected.yaml (the runtime
//                                   and the Xray conversion goldens)
//   node validate.mjs <file.yaml>...
//
// Golden files hold placeholders for the ports and the secret a test
// chooses; they are filled with ordinary values before the check. Exits 1
// when a file does not parse or does not match the schema.
import { readFileSync, readdirSync, statSync, existsSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import Ajv from "ajv";
import { parse } from "yaml";

const require = createRequire(import.meta.url);
const schema = require("meta-json-schema/schemas/meta-json-schema.json");

const placeholders = {
  "{{MIXED_PORT}}": "7890",
  "{{CONTROLLER_PORT}}": "9090",
  "{{SECRET}}": "0123456789abcdef0123456789abcdef",
};

function filesOf(arg) {
  if (!statSync(arg).isDirectory()) return [arg];
  return readdirSync(arg)
    .sort()
    .map((name) => join(arg, name, "expected.yaml"))
    .filter((path) => existsSync(path));
}

const ajv = new Ajv({ strict: false, allErrors: true });
const validate = ajv.compile(schema);

const files = process.argv.slice(2).flatMap(filesOf);
if (files.length === 0) {
  console.error("validate.mjs: no configuration to check");
  process.exit(2);
}
let failed = 0;
for (const file of files) {
  let text = readFileSync(file, "utf8");
  for (const [key, value] of Object.entries(placeholders)) text = text.replaceAll(key, value);
  let doc;
  try {
    // The core's reader knows merge keys; so does this check.
    doc = parse(text, { merge: true, uniqueKeys: true });
  } catch (e) {
    console.log(`FAIL ${file}: does not parse: ${e.message}`);
    failed++;
    continue;
  }
  if (validate(doc)) {
    console.log(`ok   ${file}`);
    continue;
  }
  failed++;
  console.log(`FAIL ${file}`);
  // A value that fits no branch of a union reports every branch; the first
  // lines are enough to find it.
  for (const err of validate.errors.slice(0, 20)) {
    console.log(`  ${err.instancePath || "/"}: ${err.message} ${JSON.stringify(err.params)}`);
  }
  if (validate.errors.length > 20) console.log(`  … ${validate.errors.length - 20} more`);
}
console.log(`${files.length - failed} of ${files.length} configurations match the schema`);
process.exit(failed === 0 ? 0 : 1);

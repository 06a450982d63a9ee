// Children the sidecar tests wait on without holding up the tests and rows that run beside them.
import { execFile } from "node:child_process";

// A child's whole output: its exit status (null when it was stopped), stdout and stderr.
export function child(program, args, options) {
  return new Promise((resolve) => {
    execFile(program, args, options, (error, stdout, stderr) =>
      resolve({ status: error ? (typeof error.code === "number" ? error.code : null) : 0, stdout, stderr }));
  });
}

// `check` over every row at once; once all have ended, the first row's failure fails the test.
export async function sideBySide(rows, check) {
  const ends = await Promise.allSettled(rows.map((row, i) => check(row, i)));
  const failed = ends.find((e) => e.status === "rejected");
  if (failed) throw failed.reason;
}

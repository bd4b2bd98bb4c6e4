// The text of a failure as the page shows it: a backend call's error
// carries the backend's own words.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

// The only code that talks to the backend.
//
//   call(method, ...args)  runs a facade method: POST /api/call/<method> with
//                          the arguments as a JSON array; resolves with the
//                          result, rejects with an Error carrying the
//                          backend's text
//   on(event, handler)     listens to an event; returns the unsubscribe
//   emitLocal(event, ...)  delivers an event to the page's own listeners
//                          (the console forwarding uses it)
//
// The event stream (GET /api/events) reconnects by itself; after a cut the
// "bridge-reconnected" listeners run so that views can fetch a fresh state.
type Handler = (...args: unknown[]) => void

const listeners = new Map<string, Set<Handler>>()
let source: EventSource | null = null

export class CallError extends Error {}

export async function call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  const res = await fetch(`/api/call/${method}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    credentials: 'same-origin',
  })
  let body: { result?: T; error?: string }
  try {
    body = await res.json()
  } catch {
    throw new CallError(`${method}: HTTP ${res.status}`)
  }
  if (body.error !== undefined) throw new CallError(body.error)
  return body.result as T
}

export function on(event: string, handler: Handler): () => void {
  let set = listeners.get(event)
  if (!set) {
    set = new Set()
    listeners.set(event, set)
    source?.addEventListener(event, dispatchFromStream)
  }
  set.add(handler)
  return () => set?.delete(handler)
}

export function emitLocal(event: string, ...args: unknown[]): void {
  for (const h of [...(listeners.get(event) ?? [])]) {
    try {
      h(...args)
    } catch {
      // One broken listener must not silence the others.
    }
  }
}

function dispatchFromStream(e: Event): void {
  const msg = e as MessageEvent<string>
  let args: unknown[] = []
  try {
    const parsed = JSON.parse(msg.data)
    args = Array.isArray(parsed) ? parsed : [parsed]
  } catch {
    return
  }
  emitLocal(msg.type, ...args)
}

export function connectEvents(): void {
  if (source) return
  let cut = false
  source = new EventSource('/api/events')
  for (const event of listeners.keys()) source.addEventListener(event, dispatchFromStream)
  source.onerror = () => {
    cut = true
  }
  source.onopen = () => {
    if (cut) emitLocal('bridge-reconnected')
    cut = false
  }
}

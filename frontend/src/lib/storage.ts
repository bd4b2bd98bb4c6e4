// Local and session storage that never throws (a locked-down web view may refuse it).
function read(store: () => Storage, key: string): string | null {
  try {
    return store().getItem(key)
  } catch {
    return null
  }
}

function write(store: () => Storage, key: string, value: string): void {
  try {
    store().setItem(key, value)
  } catch {
    // The value simply is not remembered.
  }
}

export const readLocal = (key: string) => read(() => localStorage, key)
export const writeLocal = (key: string, value: string) => write(() => localStorage, key, value)
export const readSession = (key: string) => read(() => sessionStorage, key)
export const writeSession = (key: string, value: string) => write(() => sessionStorage, key, value)

// A child that blocks on a static std::sync::Mutex that another thread of its parent held
// at the fork: Rust's own futex-based lock, in the program's .bss. The parent waits for its
// child, so that it goes on once the child is ended; both end after 60 s.
use std::sync::{mpsc, Mutex};
use std::time::Duration;

static HUNG_RUST_LOCK: Mutex<u64> = Mutex::new(0);

extern "C" {
    fn fork() -> i32;
    fn alarm(seconds: u32) -> u32;
    fn waitpid(pid: i32, status: *mut i32, options: i32) -> i32;
}

fn main() {
    unsafe { alarm(60) };
    let (held, is_held) = mpsc::channel();
    std::thread::spawn(move || {
        let _guard = HUNG_RUST_LOCK.lock().unwrap();
        held.send(()).unwrap();
        std::thread::sleep(Duration::from_secs(60));
    });
    is_held.recv().unwrap();
    let pid = unsafe { fork() };
    if pid == 0 {
        unsafe { alarm(60) }; // an alarm is not inherited
        println!("HUNG_RUST_LOCK {:p}\nready", &HUNG_RUST_LOCK);
        let _never = HUNG_RUST_LOCK.lock();
        std::process::exit(1);
    }
    let mut status = 0;
    if unsafe { waitpid(pid, &mut status, 0) } != pid {
        std::process::exit(2);
    }
}

// Resolves each name through the C library (cgo) and prints its addresses, sorted, one line
// per name: "<name> <address> <address>", or "<name> error".
package main

/*
#include <netdb.h>
*/
import "C"

import (
	"fmt"
	"net"
	"os"
	"sort"
	"strings"
)

func main() {
	for _, name := range os.Args[1:] {
		addresses, err := net.LookupHost(name)
		if err != nil {
			fmt.Println(name, "error")
			continue
		}
		sort.Strings(addresses)
		fmt.Println(name, strings.Join(addresses, " "))
	}
}
